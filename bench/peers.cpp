// giflib and stb_image as benchmark peers. giflib only decodes LZW into colour indexes,
// so the compositor here does what a GIF viewer built on it has to do: keep a 32-bit
// canvas, draw each frame's rows over it through the colour map (leaving transparent
// indexes alone), and apply the frame's disposal before the next one. Its conventions
// follow ours where the format leaves a choice (transparent is 0x00FFFFFF, a first
// frame smaller than the screen fills it with the transparent or background colour),
// so that frames can be compared.

#include "peers.h"

#include <gif_lib.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace {

constexpr uint32_t Transparent = 0x00FFFFFF;

// The cursor giflib reads through: offset runs from 0 to size and is the only field that changes.
// The bytes stay the caller's and must outlive the decoder.
struct MemoryInput
{
    const uint8_t *data;
    int size;
    int offset;
};

// Hands out at most what is left, so offset never passes size. At the end it returns 0, and giflib
// takes a count shorter than it asked for as a read error, which ends the decode loop.
int readMemory(GifFileType *gif, GifByteType *buffer, int length)
{
    auto *in = static_cast<MemoryInput *>(gif->UserData);
    const int n = std::min(length, in->size - in->offset);
    std::memcpy(buffer, in->data + in->offset, size_t(n));
    in->offset += n;
    return n;
}

// The rectangle is half-open: x1 and y1 lie just outside it, so equal edges fill nothing. It does
// no clipping; the caller passes coordinates already cut to the canvas.
void fillRect(std::vector<uint32_t> &canvas, int width, int x0, int y0, int x1, int y1,
              uint32_t value)
{
    for (int y = y0; y < y1; ++y)
        std::fill(canvas.begin() + y * width + x0, canvas.begin() + y * width + x1, value);
}

} // namespace

// Walks the records in file order and returns the number of frames drawn, 0 if giflib cannot open
// the data. Extensions set disposal and transparent for the image that follows; each image first
// settles its predecessor's disposal, then draws. With out null the same work is done but no frame
// is stored, so decoding can be timed without the copies.
int giflibDecode(const uint8_t *data, int size, PeerFrames *out)
{
    MemoryInput input{ data, size, 0 };
    int error = 0;
    GifFileType *gif = DGifOpen(&input, readMemory, &error);
    if (!gif)
        return 0;
    const int width = gif->SWidth;
    const int height = gif->SHeight;
    std::vector<uint32_t> canvas(size_t(width) * height, 0);
    std::vector<uint32_t> saved;
    std::vector<GifPixelType> line;
    uint32_t palette[256];

    int transparent = -1;
    int disposal = 0;
    int frames = 0;
    // The area and disposal of the previous frame, applied before the next one.
    int px0 = 0, py0 = 0, px1 = 0, py1 = 0, pendingDisposal = 0, pendingTransparent = -1;
    GifRecordType record;
    bool done = false;
    while (!done && DGifGetRecordType(gif, &record) == GIF_OK) {
        switch (record) {
        case EXTENSION_RECORD_TYPE: {
            int code = 0;
            GifByteType *block = nullptr;
            if (DGifGetExtension(gif, &code, &block) != GIF_OK) {
                done = true;
                break;
            }
            // giflib puts the length in block[0], so the payload starts at block[1]: packed flags,
            // two delay bytes, then the transparent index in block[4]. Flags of 0x0D, for
            // instance, give (0x0D >> 2) & 7 = 3, restore to previous, and bit 0 set makes the
            // index count.
            if (code == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
                disposal = (block[1] >> 2) & 7;
                transparent = (block[1] & 1) ? block[4] : -1;
            }
            // The remaining sub-blocks have to be read up to the terminator, where giflib sets
            // block to null; otherwise the next record type would be read from the middle of the
            // extension.
            while (block) {
                if (DGifGetExtensionNext(gif, &block) != GIF_OK) {
                    done = true;
                    break;
                }
            }
            break;
        }
        case IMAGE_DESC_RECORD_TYPE: {
            if (DGifGetImageDesc(gif) != GIF_OK) {
                done = true;
                break;
            }
            const GifImageDesc &desc = gif->Image;
            const ColorMapObject *map = desc.ColorMap ? desc.ColorMap : gif->SColorMap;
            const int colors = map ? map->ColorCount : 0;
            // All 256 entries are filled for every frame, so an index beyond the table yields
            // Transparent, not a colour left over from an earlier frame.
            for (int i = 0; i < 256; ++i) {
                if (i < colors) {
                    const GifColorType &c = map->Colors[i];
                    palette[i] = 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8
                            | c.Blue;
                } else {
                    palette[i] = Transparent;
                }
            }

            // The previous frame's disposal.
            if (pendingDisposal == 2) {
                uint32_t value = Transparent;
                if (pendingTransparent < 0 && gif->SColorMap
                    && gif->SBackGroundColor < gif->SColorMap->ColorCount) {
                    const GifColorType &c = gif->SColorMap->Colors[gif->SBackGroundColor];
                    value = 0xFF000000u | uint32_t(c.Red) << 16 | uint32_t(c.Green) << 8
                            | c.Blue;
                }
                fillRect(canvas, width, px0, py0, px1, py1, value);
            } else if (pendingDisposal == 3) {
                // saved holds only the clipped rectangle, its rows packed at a stride of px1 -
                // px0, while the canvas has a stride of width.
                for (int y = py0; y < py1; ++y)
                    std::memcpy(&canvas[size_t(y) * width + px0],
                                &saved[size_t(y - py0) * (px1 - px0)], size_t(px1 - px0) * 4);
            }

            // Clips the frame to the screen. On a screen 100 wide, a frame at Left 90 with Width
            // 20 gets x0 = 90 and x1 = 100; one at Left 120 gets 100 for both and draws no pixels.
            const int x0 = std::min(desc.Left, width), y0 = std::min(desc.Top, height);
            const int x1 = std::min(desc.Left + desc.Width, width);
            const int y1 = std::min(desc.Top + desc.Height, height);
            if (frames == 0 && (x0 != 0 || y0 != 0 || x1 < width || y1 < height)) {
                uint32_t value = 0;
                if (transparent >= 0)
                    value = Transparent;
                else if (gif->SColorMap)
                    value = palette[gif->SBackGroundColor & 0xFF];
                fillRect(canvas, width, 0, 0, width, height, value);
            }
            if (disposal == 3) {
                saved.resize(size_t(x1 - x0) * (y1 - y0));
                for (int y = y0; y < y1; ++y)
                    std::memcpy(&saved[size_t(y - y0) * (x1 - x0)],
                                &canvas[size_t(y) * width + x0], size_t(x1 - x0) * 4);
            }

            // As wide as the unclipped frame, because giflib writes desc.Width indexes per row
            // even where part of it lies off the screen.
            line.resize(size_t(desc.Width));
            static const int passStart[4] = { 0, 4, 2, 1 };
            static const int passStep[4] = { 8, 8, 4, 2 };
            const int passes = desc.Interlace ? 4 : 1;
            bool ok = true;
            // Interlaced rows arrive in four passes. For a height of 10 they are 0, 8, then 4,
            // then 2, 6, then 1, 3, 5, 7, 9.
            for (int pass = 0; pass < passes && ok; ++pass) {
                const int start = desc.Interlace ? passStart[pass] : 0;
                const int step = desc.Interlace ? passStep[pass] : 1;
                for (int r = start; r < desc.Height; r += step) {
                    if (DGifGetLine(gif, line.data(), desc.Width) != GIF_OK) {
                        ok = false;
                        break;
                    }
                    const int y = desc.Top + r;
                    // Checked only after the row was decoded: the LZW stream is sequential, so
                    // rows below the screen must be consumed too.
                    if (y >= height)
                        continue;
                    uint32_t *row = &canvas[size_t(y) * width];
                    const int n = x1 - x0;
                    if (transparent < 0) {
                        for (int i = 0; i < n; ++i)
                            row[x0 + i] = palette[line[size_t(i)]];
                    } else {
                        for (int i = 0; i < n; ++i) {
                            const int v = line[size_t(i)];
                            if (v != transparent)
                                row[x0 + i] = palette[v];
                        }
                    }
                }
            }
            ++frames;
            // A copy of the whole canvas, taken before this frame's disposal. A frame whose data
            // broke off is still counted and stored with the rows it got, and decoding then stops.
            if (out)
                out->frames.push_back(canvas);
            px0 = x0, py0 = y0, px1 = x1, py1 = y1;
            pendingDisposal = disposal;
            pendingTransparent = transparent;
            if (!ok)
                done = true;
            break;
        }
        case TERMINATE_RECORD_TYPE:
        default:
            done = true;
            break;
        }
    }
    DGifCloseFile(gif, &error);
    if (out) {
        out->width = width;
        out->height = height;
    }
    return frames;
}

// stb_image composes the frames itself and returns them all in one allocation, so this only
// repacks them. It returns 0 when decoding fails.
int stbDecode(const uint8_t *data, int size, PeerFrames *out)
{
    int *delays = nullptr;
    int width = 0, height = 0, frames = 0, components = 0;
    stbi_uc *pixels = stbi_load_gif_from_memory(data, size, &delays, &width, &height, &frames,
                                                &components, 4);
    if (!pixels)
        return 0;
    if (out) {
        out->width = width;
        out->height = height;
        const size_t count = size_t(width) * height;
        for (int f = 0; f < frames; ++f) {
            std::vector<uint32_t> frame(count);
            // Frames lie back to back at 4 bytes a pixel, in the byte order R, G, B, A. The loop
            // turns each pixel into 0xAARRGGBB, the layout of the giflib canvas: bytes 10 20 30 FF
            // become 0xFF102030.
            const stbi_uc *p = pixels + size_t(f) * count * 4;
            for (size_t i = 0; i < count; ++i, p += 4)
                frame[i] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8
                        | p[2];
            out->frames.push_back(std::move(frame));
        }
    }
    stbi_image_free(pixels);
    std::free(delays);
    return frames;
}
