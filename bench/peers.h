// The peer decoders of the benchmark: giflib with a compositor of our own (giflib
// hands out colour indexes per frame only) and stb_image, both producing whole 32-bit
// canvases for every frame.

#ifndef PEERS_H
#define PEERS_H

#include <cstdint>
#include <vector>

// One composited canvas per frame, as 0xAARRGGBB values, row-major.
struct PeerFrames
{
    int width = 0;
    int height = 0;
    std::vector<std::vector<uint32_t>> frames;
};

// Decodes all frames with giflib (DGifGetLine) and composites them: disposal to
// background and to previous, transparency, interlaced row order, frames clipped to
// the logical screen. Returns the number of frames; frames are kept when out is given.
int giflibDecode(const uint8_t *data, int size, PeerFrames *out);

// Decodes all frames with stbi_load_gif_from_memory. Returns the number of frames.
int stbDecode(const uint8_t *data, int size, PeerFrames *out);

#endif // PEERS_H
