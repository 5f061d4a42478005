// Side-by-side GIF decoding benchmark over the benchmark corpora: our decoder driven
// directly, our plugin through QImageReader and QMovie as applications drive them
// (plugin search path pinned to this build tree, loaded library checked), giflib with a
// compositor and stb_image. Every decoder produces whole 32-bit canvases for every
// frame; throughput is canvas pixels times frames per second. Before timing, the frames
// of every decoder are compared with ours.
//
//   gifbench [--corpus=DIR]... [--mode=MODE] [--rounds=N] [--sample-time=S] [--filter=RE]
//
// Every --corpus folder is read (default: the shared corpus): each GIF in it is one input,
// and the GIFs of each subfolder together are one more.
// table (default): verify, then time every input with every decoder in interleaved
//     rounds (N rounds, default 15, of about S seconds per decoder, default 0.05; see
//     timeInterleaved) and print median and spread per figure; RE picks inputs by name.
// time: the table without the comparison first (for profiling the timed runs).
// instructions: run each decode once between callgrind client requests (run it under
//     valgrind --tool=callgrind --instr-atstart=no; bench/run.sh reads the dumps).
// linear: decoding time against input size for repeated frames, frames lying mostly
//     outside the logical screen, and one frame far taller than the screen (Google
//     Benchmark; its flags may follow).
// verify: only the comparison of frames.
// handler: heap and time per handler for a 16x16 GIF (see measureHandler).

#include "gifwriter.h"
#include "peers.h"
#include "pluginmaps.h"
#include "qgifdecoder_p.h"
#include "qgifhandler_p.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <QtCore/qbuffer.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qrandom.h>
#include <QtGui/qguiapplication.h>
#include <QtGui/qimagereader.h>
#include <QtGui/qmovie.h>
#include <QtGui/qpixmap.h>

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace {

// One benchmark input: a corpus file, or a group of small files decoded back to back.
struct Input
{
    std::string name;
    std::vector<QByteArray> files;
    std::vector<int> fileFrames; // the frames of each file
    qint64 bytes = 0;
    qint64 pixels = 0; // canvas pixels x frames, summed over the files
    int frames = 0;
};

// Reader is the loop applications write, QImage image; while (reader.read(&image)),
// which keeps the previous frame while the next one is read; ReaderReleased releases
// each frame before the next read; Movie steps a QMovie (CacheNone) frame by frame and
// takes its current pixmap, as a label showing it does.
enum Decoder { Ours, OursCopy, Reader, ReaderReleased, Movie, Giflib, Stb, DecoderCount };
const char *const decoderNames[DecoderCount] = { "ours", "ours+copy", "QImageReader",
                                                 "reader released", "QMovie", "giflib",
                                                 "stb_image" };

// A buffer for one canvas copy per frame, placed so that it does not share its offset
// within a page with the canvas: copies between addresses 4 KiB apart stall on
// store-to-load aliasing.
struct CopyTarget
{
    std::vector<char> storage;
    void copy(const QImage &canvas)
    {
        const size_t n = size_t(canvas.sizeInBytes());
        if (storage.size() < n + 4096)
            storage.resize(n + 4096);
        const uintptr_t source = uintptr_t(canvas.constBits()) & 4095;
        char *base = storage.data();
        const uintptr_t offset = ((source + 2048 - (uintptr_t(base) & 4095)) & 4095) & ~63u;
        std::memcpy(base + offset, canvas.constBits(), n);
        benchmark::DoNotOptimize(base[offset]);
    }
};

// Our decoder over the whole buffer, every frame composited into the one canvas. With
// frames given, a copy of the canvas is kept per frame; with copy given, the canvas is
// copied once per frame as a caller that keeps the previous frame would make us do.
int oursDecode(const QByteArray &data, QVector<QImage> *frames, CopyTarget *copy = nullptr,
               QSize *size = nullptr)
{
    QGifDecoder decoder;
    QImage canvas;
    int delay = 0;
    int loop = -1;
    QSize canvasSize;
    const uchar *p = reinterpret_cast<const uchar *>(data.constData());
    int left = int(data.size());
    int count = 0;
    while (left > 0) {
        const int consumed = decoder.decode(&canvas, p, left, &delay, &loop, &canvasSize);
        if (consumed <= 0)
            break;
        p += consumed;
        left -= consumed;
        if (decoder.frameComplete) {
            decoder.frameComplete = false;
            decoder.frameStarted = false;
            ++count;
            if (frames)
                frames->append(canvas.copy());
            if (copy)
                copy->copy(canvas);
        }
    }
    if (size)
        *size = canvas.size();
    return count;
}

// What a loop over QImageReader keeps of the frames it has read while it reads the
// next: the previous one (the usual loop), none, or all of them.
enum class Keep { Previous, None, All };

// Our plugin through QImageReader. With frames given, a copy of every frame is kept, or
// with Keep::All the frames themselves, which keeps them alive.
int readerDecode(const QByteArray &data, Keep keep, QVector<QImage> *frames = nullptr)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage image;
    int count = 0;
    for (;;) {
        if (keep == Keep::None)
            image = QImage();
        if (!reader.read(&image))
            break;
        ++count;
        if (frames)
            frames->append(keep == Keep::All ? image : image.copy());
    }
    return count;
}

// Our plugin through QMovie without a cache, stepped through the file's frames one by
// one with the current pixmap taken after each step; with frames given, that pixmap's
// image is kept. A looping movie starts over after its last frame, so the steps stop
// at the file's frame count.
int movieDecode(const QByteArray &data, int frameCount, QVector<QImage> *frames = nullptr)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QMovie movie(&buffer, "gif");
    movie.setCacheMode(QMovie::CacheNone);
    int count = 0;
    while (count < frameCount && movie.jumpToNextFrame()) {
        const QPixmap pixmap = movie.currentPixmap();
        benchmark::DoNotOptimize(pixmap.cacheKey());
        if (frames)
            frames->append(pixmap.toImage());
        ++count;
    }
    return count;
}

// Whether a frame after the first uses disposal 3 (restore to previous). Debian's
// stb_image 2.27 reads outside its output for those (it takes the frame two back at
// out - 2 * stride instead of out + (layers - 2) * stride), so stb_image is left out
// for such files.
bool hasRestoreToPrevious(const QByteArray &gif)
{
    const auto *d = reinterpret_cast<const uchar *>(gif.constData());
    const int n = int(gif.size());
    int p = 13;
    if (n < p)
        return false;
    if (d[10] & 0x80)
        p += 3 * (2 << (d[10] & 7));
    int frames = 0;
    while (p < n) {
        if (d[p] == 0x21 && p + 1 < n) {
            if (d[p + 1] == 0xF9 && p + 3 < n && frames > 0 && ((d[p + 3] >> 2) & 7) == 3)
                return true;
            p += 2;
        } else if (d[p] == 0x2C && p + 9 < n) {
            const uchar flags = d[p + 9];
            p += 10;
            if (flags & 0x80)
                p += 3 * (2 << (flags & 7));
            ++p; // code size
            ++frames;
        } else {
            return false;
        }
        while (p < n && d[p] != 0)
            p += d[p] + 1;
        ++p;
    }
    return false;
}

// Whether a decoder is left out for an input (stb_image on restore-to-previous).
bool skipsDecoder(const Input &input, int decoder)
{
    return decoder == Stb
            && std::any_of(input.files.begin(), input.files.end(), hasRestoreToPrevious);
}

int runDecoder(int decoder, const QByteArray &data, int frameCount)
{
    const uint8_t *bytes = reinterpret_cast<const uint8_t *>(data.constData());
    switch (decoder) {
    case Ours:
        return oursDecode(data, nullptr);
    case OursCopy: {
        static CopyTarget target;
        return oursDecode(data, nullptr, &target);
    }
    case Reader:
        return readerDecode(data, Keep::Previous);
    case ReaderReleased:
        return readerDecode(data, Keep::None);
    case Movie:
        return movieDecode(data, frameCount);
    case Giflib:
        return giflibDecode(bytes, int(data.size()), nullptr);
    case Stb:
        return hasRestoreToPrevious(data) ? 0 : stbDecode(bytes, int(data.size()), nullptr);
    }
    return 0;
}

bool builtPluginIsLoaded(QString *why)
{
    return GifTest::onlyPluginMapped(QStringLiteral(PLUGIN_FILE), why);
}

// Appends the inputs of one corpus folder: each GIF file on its own, and the files of
// each subfolder (icons, spinners) as one input decoded back to back.
void loadCorpus(const QString &dir, std::vector<Input> *inputs)
{
    auto measure = [](Input &input) {
        for (const QByteArray &file : input.files) {
            QSize size;
            const int frames = oursDecode(file, nullptr, nullptr, &size);
            input.fileFrames.push_back(frames);
            input.frames += frames;
            input.pixels += qint64(size.width()) * size.height() * frames;
            input.bytes += file.size();
        }
    };
    auto read = [](const QString &path, Input *input) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            input->files.push_back(file.readAll());
    };
    const QDir corpus(dir);
    const QStringList gifs = { QStringLiteral("*.gif") };
    for (const QString &name : corpus.entryList(gifs, QDir::Files, QDir::Name)) {
        Input input;
        input.name = name.toStdString();
        read(corpus.filePath(name), &input);
        measure(input);
        if (!input.files.empty())
            inputs->push_back(std::move(input));
    }
    for (const QString &folder : corpus.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
        const QDir group(corpus.filePath(folder));
        Input input;
        for (const QString &name : group.entryList(gifs, QDir::Files, QDir::Name))
            read(group.filePath(name), &input);
        input.name = folder.toStdString() + "/ (" + std::to_string(input.files.size())
                + " files)";
        measure(input);
        if (!input.files.empty())
            inputs->push_back(std::move(input));
    }
}

// How one peer's frames compare with ours. Pixels with alpha 0 compare equal whatever
// their colour bits: decoders differ in what they store under full transparency.
struct Comparison
{
    int frames = 0;          // frames compared
    int framesDiffering = 0; // frames with at least one differing pixel
    qint64 pixelsDiffering = 0;
    std::string first;       // where the first difference is
    bool countMismatch = false;
    int filesSkipped = 0;    // files the peer is not run on
};

bool samePixel(uint32_t a, uint32_t b)
{
    if ((a >> 24) == 0 && (b >> 24) == 0)
        return true;
    return a == b;
}

void compareFrame(const QImage &ours, const uint32_t *other, int width, int height, int frame,
                  const std::string &file, Comparison *result)
{
    ++result->frames;
    qint64 differing = 0;
    for (int y = 0; y < height && y < ours.height(); ++y) {
        const uint32_t *row = reinterpret_cast<const uint32_t *>(ours.constScanLine(y));
        for (int x = 0; x < width && x < ours.width(); ++x) {
            // An RGB32 canvas shows every pixel opaque.
            uint32_t a = row[x];
            if (ours.format() == QImage::Format_RGB32)
                a |= 0xFF000000u;
            uint32_t b = other[size_t(y) * width + x];
            if (ours.format() == QImage::Format_RGB32)
                b |= 0xFF000000u;
            if (!samePixel(a, b)) {
                if (result->first.empty()) {
                    char text[160];
                    std::snprintf(text, sizeof(text), "%s frame %d (%d,%d): ours %08x, peer %08x",
                                  file.c_str(), frame, x, y, a, b);
                    result->first = text;
                }
                ++differing;
            }
        }
    }
    if (differing) {
        ++result->framesDiffering;
        result->pixelsDiffering += differing;
    }
}

// Decodes every input with every decoder once and reports where their frames differ
// from ours. QImageReader must give exactly our frames; the peers may differ only where
// the format leaves a choice. Returns false when our own two paths disagree.
bool verify(const std::vector<Input> &inputs)
{
    bool ok = true;
    std::printf("Frame comparison with our decoder (alpha-0 pixels compare equal):\n");
    std::printf("%-34s %-15s %s\n", "file", "decoder", "result");
    for (const Input &input : inputs) {
        Comparison results[DecoderCount];
        for (size_t f = 0; f < input.files.size(); ++f) {
            const QByteArray &file = input.files[f];
            const std::string label = input.files.size() > 1 ? input.name + "#" + std::to_string(f)
                                                              : input.name;
            QVector<QImage> ours;
            oursDecode(file, &ours);
            // The plugin's frames are ours exactly, whatever the loop keeps; a pixmap's
            // image may differ only in the colour bits of alpha-0 pixels (QMovie's
            // pixmaps are premultiplied).
            const auto compare = [&](const QVector<QImage> &frames, Comparison *result) {
                if (frames.size() != ours.size())
                    result->countMismatch = true;
                for (int i = 0; i < qMin(ours.size(), frames.size()); ++i) {
                    ++result->frames;
                    bool same = frames[i] == ours[i];
                    if (!same && result == &results[Movie]) {
                        const QImage a = ours[i].convertToFormat(QImage::Format_ARGB32);
                        const QImage b = frames[i].convertToFormat(QImage::Format_ARGB32);
                        same = a.size() == b.size();
                        for (int y = 0; same && y < a.height(); ++y) {
                            const auto *p = reinterpret_cast<const uint32_t *>(a.constScanLine(y));
                            const auto *q = reinterpret_cast<const uint32_t *>(b.constScanLine(y));
                            for (int x = 0; same && x < a.width(); ++x)
                                same = samePixel(p[x], q[x]);
                        }
                    }
                    if (!same) {
                        ++result->framesDiffering;
                        if (result->first.empty())
                            result->first = label + " frame " + std::to_string(i);
                    }
                }
            };
            for (Keep keep : { Keep::Previous, Keep::None }) {
                QVector<QImage> frames;
                readerDecode(file, keep, &frames);
                compare(frames, &results[keep == Keep::None ? ReaderReleased : Reader]);
            }
            // The frames of a loop that keeps them all, counted with the usual loop's
            // only where they differ.
            QVector<QImage> allKept;
            readerDecode(file, Keep::All, &allKept);
            Comparison kept;
            compare(allKept, &kept);
            Comparison &reader = results[Reader];
            reader.framesDiffering += kept.framesDiffering;
            reader.countMismatch = reader.countMismatch || kept.countMismatch;
            if (reader.first.empty() && !kept.first.empty())
                reader.first = kept.first + " (all frames kept)";
            QVector<QImage> viaMovie;
            movieDecode(file, input.fileFrames[f], &viaMovie);
            compare(viaMovie, &results[Movie]);
            for (int peer : { Giflib, Stb }) {
                if (peer == Stb && hasRestoreToPrevious(file)) {
                    ++results[peer].filesSkipped;
                    continue;
                }
                PeerFrames frames;
                const uint8_t *bytes = reinterpret_cast<const uint8_t *>(file.constData());
                if (peer == Giflib)
                    giflibDecode(bytes, int(file.size()), &frames);
                else
                    stbDecode(bytes, int(file.size()), &frames);
                if (int(frames.frames.size()) != ours.size())
                    results[peer].countMismatch = true;
                for (int i = 0; i < qMin(ours.size(), int(frames.frames.size())); ++i)
                    compareFrame(ours[i], frames.frames[size_t(i)].data(), frames.width,
                                 frames.height, i, label, &results[peer]);
            }
        }
        for (int d : { Reader, ReaderReleased, Movie, Giflib, Stb }) {
            const Comparison &c = results[d];
            std::string text;
            if (c.filesSkipped == int(input.files.size())) {
                text = "skipped: stb_image 2.27 reads outside its output on restore-to-previous";
            } else if (c.framesDiffering == 0 && !c.countMismatch) {
                text = "same " + std::to_string(c.frames) + " frames";
            } else {
                text = std::to_string(c.framesDiffering) + " of " + std::to_string(c.frames)
                        + " frames differ";
                if (c.pixelsDiffering)
                    text += " (" + std::to_string(c.pixelsDiffering) + " pixels)";
                if (c.countMismatch)
                    text += ", frame counts differ";
                if (!c.first.empty())
                    text += "; first: " + c.first;
                if (d == Reader || d == ReaderReleased || d == Movie)
                    ok = false;
            }
            if (c.filesSkipped > 0 && c.filesSkipped < int(input.files.size()))
                text += "; skipped on " + std::to_string(c.filesSkipped)
                        + " files with restore-to-previous";
            std::printf("%-34s %-15s %s\n", input.name.c_str(), decoderNames[d], text.c_str());
        }
    }
    std::printf("\n");
    return ok;
}

// ----- Interleaved timing -----

// How the table is timed: every file is timed in rounds, and each round times every
// decoder once, for about sampleTime seconds of passes over the file. A neighbour's load
// then shifts all columns of a round alike, and the ratio to giflib, taken within each
// round, keeps its value while the absolute figures move. The first decoder of a round
// moves on by one place every round, so that no decoder always runs right after the same
// other one.
struct TimingOptions
{
    int rounds = 15;
    double sampleTime = 0.05;
};

// The smallest, median and largest of some values.
struct Spread
{
    double min = 0;
    double median = 0;
    double max = 0;
};

Spread spreadOf(std::vector<double> values)
{
    Spread s;
    if (values.empty())
        return s;
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    s.min = values.front();
    s.max = values.back();
    s.median = n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
    return s;
}

std::string formatSpread(const Spread &s, int precision)
{
    char text[80];
    std::snprintf(text, sizeof(text), "%.*f (%.*f-%.*f)", precision, s.median, precision, s.min,
                  precision, s.max);
    return text;
}

// One timed step: a pass of a decoder over the files of an input, or a handler's work.
using Step = std::function<void()>;

// Seconds per call of a step, timed over the given number of calls.
double secondsPerCall(const Step &step, int count)
{
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < count; ++i)
        step();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    return took.count() / count;
}

// The number of calls that take about the given time, from a warm-up call and calls
// doubled until they take a tenth of it.
int callsFor(const Step &step, double seconds)
{
    secondsPerCall(step, 1);
    int count = 1;
    double perCall = secondsPerCall(step, count);
    while (perCall * count < seconds / 10 && count < (1 << 24)) {
        count *= 2;
        perCall = secondsPerCall(step, count);
    }
    return std::max(1, int(seconds / perCall + 0.5));
}

// Times the steps in interleaved rounds: each round calls every step its count of times,
// and the first step of a round moves on by one place every round, so that no step
// always runs right after the same other one. Returns each step's seconds per call, one
// figure per round.
std::vector<std::vector<double>> timeRounds(const std::vector<Step> &steps,
                                            const std::vector<int> &counts, int rounds)
{
    std::vector<std::vector<double>> seconds(steps.size());
    for (int round = 0; round < rounds; ++round) {
        for (size_t k = 0; k < steps.size(); ++k) {
            const size_t s = (size_t(round) + k) % steps.size();
            seconds[s].push_back(secondsPerCall(steps[s], counts[s]));
        }
    }
    return seconds;
}

void printTableHead(const TimingOptions &options)
{
    std::printf("Build: %s (%s). Interleaved: %d rounds per file, each timing every decoder "
                "once for about %.2f s;\n",
                BENCH_BUILD_TYPE, BENCH_BUILD_FLAGS, options.rounds, options.sampleTime);
    std::printf("figures are median (min-max) over the rounds; the ratios are taken within each "
                "round.\nMpix/s of canvas output = canvas pixels x frames / s. x giflib: "
                "speed against giflib's;\ntime x released: time against the QImageReader loop "
                "that releases each frame before the next read.\n");
    std::printf("%-34s %-15s %-28s %9s  %-22s %s\n", "file", "decoder", "Mpix/s", "MB/s",
                "x giflib", "time x released");
}

void timeInterleaved(const std::vector<Input> &inputs, const TimingOptions &options)
{
    printTableHead(options);
    for (const Input &input : inputs) {
        std::vector<int> decoders;
        std::vector<Step> passes;
        std::vector<int> counts;
        for (int d = 0; d < DecoderCount; ++d) {
            if (skipsDecoder(input, d))
                continue;
            decoders.push_back(d);
            passes.push_back([d, &input] {
                for (size_t f = 0; f < input.files.size(); ++f)
                    benchmark::DoNotOptimize(runDecoder(d, input.files[f], input.fileFrames[f]));
            });
            counts.push_back(callsFor(passes.back(), options.sampleTime));
        }
        const std::vector<std::vector<double>> timed =
                timeRounds(passes, counts, options.rounds);
        std::vector<double> seconds[DecoderCount];
        for (size_t k = 0; k < decoders.size(); ++k)
            seconds[decoders[k]] = timed[k];
        for (int d = 0; d < DecoderCount; ++d) {
            if (seconds[d].empty()) {
                std::printf("%-34s %-15s skipped (restore-to-previous frames)\n",
                            input.name.c_str(), decoderNames[d]);
                continue;
            }
            std::vector<double> mpix, ratio, released;
            for (size_t r = 0; r < seconds[d].size(); ++r) {
                mpix.push_back(input.pixels / seconds[d][r] * 1e-6);
                ratio.push_back(seconds[Giflib][r] / seconds[d][r]);
                released.push_back(seconds[d][r] / seconds[ReaderReleased][r]);
            }
            const Spread speed = spreadOf(mpix);
            const double mbs = speed.median / input.pixels * input.bytes;
            const bool throughPlugin = d == Reader || d == ReaderReleased || d == Movie;
            std::printf("%-34s %-15s %-28s %9.1f  %-22s %s\n", input.name.c_str(),
                        decoderNames[d], formatSpread(speed, 1).c_str(), mbs,
                        formatSpread(spreadOf(ratio), 2).c_str(),
                        throughPlugin ? formatSpread(spreadOf(released), 2).c_str() : "");
        }
        std::fflush(stdout);
    }
}

// One decode per file and decoder between callgrind client requests; the dump's name
// carries what bench/run.sh needs to print instructions per output pixel.
void countInstructions(const std::vector<Input> &inputs)
{
    for (const Input &input : inputs) {
        for (int d = 0; d < DecoderCount; ++d) {
            if (skipsDecoder(input, d))
                continue;
            const auto pass = [&] {
                for (size_t f = 0; f < input.files.size(); ++f)
                    runDecoder(d, input.files[f], input.fileFrames[f]);
            };
            // A first run outside the measurement loads the plugin and warms the caches
            // and allocator, as the timed runs are warm too.
            pass();
            const std::string label = input.name + "|" + decoderNames[d] + "|"
                    + std::to_string(input.pixels) + "|" + std::to_string(input.bytes);
            CALLGRIND_ZERO_STATS;
            CALLGRIND_START_INSTRUMENTATION;
            pass();
            CALLGRIND_STOP_INSTRUMENTATION;
            CALLGRIND_DUMP_STATS_AT(label.c_str());
        }
    }
}

// ----- Linear-time inputs -----

// The parts of a GIF: everything up to the first image descriptor, and that image's
// descriptor, local table and data (up to its zero-length terminator).
bool splitFirstFrame(const QByteArray &gif, QByteArray *head, QByteArray *frame)
{
    const auto *d = reinterpret_cast<const uchar *>(gif.constData());
    const int n = int(gif.size());
    int p = 13;
    if (n < p)
        return false;
    if (d[10] & 0x80)
        p += 3 * (2 << (d[10] & 7));
    while (p < n && d[p] == 0x21) {
        p += 2;
        while (p < n && d[p] != 0)
            p += d[p] + 1;
        ++p;
    }
    if (p >= n || d[p] != 0x2C)
        return false;
    const int start = p;
    const uchar flags = d[p + 9];
    p += 10;
    if (flags & 0x80)
        p += 3 * (2 << (flags & 7));
    ++p; // code size
    while (p < n && d[p] != 0)
        p += d[p] + 1;
    ++p;
    *head = gif.left(start);
    *frame = gif.mid(start, p - start);
    return p <= n;
}

struct LinearCase
{
    std::string name;
    QByteArray data;
    qint64 pixels; // pixels that land on the canvas
    bool throughReader = false; // read through QImageReader rather than the decoder
};

std::vector<LinearCase> makeLinearCases(const QString &corpusDir)
{
    std::vector<LinearCase> cases;
    QFile photo(QDir(corpusDir).filePath(QStringLiteral("photo-1920x1080.gif")));
    QByteArray head, frame;
    if (photo.open(QIODevice::ReadOnly) && splitFirstFrame(photo.readAll(), &head, &frame)) {
        const int width = uchar(head[6]) | uchar(head[7]) << 8;
        const int height = uchar(head[8]) | uchar(head[9]) << 8;
        // The same frame moved so that only its 32 x 32 top-left corner lies on the
        // screen: almost all of its pixels fall outside.
        QByteArray outside = frame;
        outside[1] = char((width - 32) & 0xFF);
        outside[2] = char((width - 32) >> 8);
        outside[3] = char((height - 32) & 0xFF);
        outside[4] = char((height - 32) >> 8);
        for (int k : { 1, 2, 4, 8 }) {
            cases.push_back({ "frames x" + std::to_string(k),
                              head + frame.repeated(k) + QByteArray(1, 0x3B),
                              qint64(width) * height * k });
            cases.push_back({ "outside x" + std::to_string(k),
                              head + outside.repeated(k) + QByteArray(1, 0x3B),
                              qint64(width) * height * k });
        }
    }
    // One frame of random indexes, k times as tall as the 512 x 512 screen: all but the
    // top 512 rows lie below it.
    QRandomGenerator random(42);
    QVector<QRgb> colors(256);
    for (int i = 0; i < 256; ++i)
        colors[i] = qRgb(i, 255 - i, i / 2);
    for (int k : { 1, 2, 4, 8 }) {
        const int width = 512, height = 512 * k;
        // Photo-like indexes: smooth gradients with a little noise.
        QVector<int> indexes(width * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x)
                indexes[y * width + x] = (x / 8 + y / 8 + int(random.bounded(3))) & 255;
        }
        const QByteArray gif = GifWriter()
                                       .header()
                                       .screen(width, 512, colors)
                                       .image(0, 0, width, height, indexes)
                                       .trailer()
                                       .data();
        cases.push_back({ "tall x" + std::to_string(k), gif, qint64(width) * 512 });
    }
    // k MiB of LZW data behind a 1x1 frame (a frame takes its one pixel and no more of
    // its data), and k MiB of bytes after the trailer, which the handler drops in bulk.
    QVector<int> noise(1 << 16);
    for (int &v : noise)
        v = int(random.bounded(4));
    const QByteArray noiseData = GifWriter::lzwEncode(noise, 2);
    const QByteArray onePixel = GifWriter().header().screen(1, 1, colors).image(0, 0, 1, 1, { 1 })
                                        .trailer().data();
    for (int k : { 1, 4, 16, 100 }) {
        if (k <= 16) {
            const QByteArray data = noiseData.repeated(int((qint64(k) << 20) / noiseData.size()));
            const QByteArray gif = GifWriter().header().screen(1, 1, colors)
                                           .imageDescriptor(0, 0, 1, 1).imageData(data, 2)
                                           .trailer().data();
            cases.push_back({ "behind 1x1 x" + std::to_string(k) + " MiB", gif, 1 });
        }
        cases.push_back({ "after trailer x" + std::to_string(k) + " MiB",
                          onePixel + QByteArray(k << 20, 'x'), 1, true });
    }
    return cases;
}

void registerLinear(const std::vector<LinearCase> &cases)
{
    for (const LinearCase &c : cases) {
        const LinearCase *in = &c;
        benchmark::RegisterBenchmark(("linear/" + c.name).c_str(),
                                     [in](benchmark::State &state) {
                                         for (auto _ : state)
                                             benchmark::DoNotOptimize(
                                                     in->throughReader ? readerDecode(in->data, Keep::Previous)
                                                                       : oursDecode(in->data, nullptr));
                                         state.SetBytesProcessed(state.iterations()
                                                                 * in->data.size());
                                         state.counters["ns/byte"] = benchmark::Counter(
                                                 double(in->data.size()),
                                                 benchmark::Counter::kIsIterationInvariantRate
                                                         | benchmark::Counter::kInvert);
                                         state.counters["input KB"] = double(in->data.size()) / 1024;
                                     })
                ->Unit(benchmark::kMillisecond)
                ->UseRealTime();
    }
}

// ----- What a handler costs -----

// A 16x16 icon of 16 colours with a transparent background: a shaded disc.
QByteArray smallIcon()
{
    QVector<QRgb> colors;
    for (int i = 0; i < 16; ++i)
        colors.append(qRgb(40 + i * 13, 80 + i * 10, 200 - i * 8));
    QVector<int> indexes(16 * 16);
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const int d = (x - 7) * (x - 7) + (y - 7) * (y - 7);
            indexes[y * 16 + x] = d > 56 ? 0 : 1 + (x + y) * 14 / 30;
        }
    }
    return GifWriter()
            .header()
            .screen(16, 16, colors)
            .graphicControl(0, GifWriter::DisposalNone, 0)
            .image(0, 0, 16, 16, indexes)
            .trailer()
            .data();
}

// The heap in use as glibc's allocator counts it: bytes in its arenas' chunks and bytes
// of blocks it mapped on their own (requests past its mmap threshold).
struct HeapUse
{
    qint64 heap = 0;
    qint64 mapped = 0;
    qint64 mappedBlocks = 0;
};

HeapUse heapInUse()
{
    const struct mallinfo2 info = mallinfo2();
    return { qint64(info.uordblks), qint64(info.hblkhd), qint64(info.hblks) };
}

void printHeap(const char *what, const HeapUse &before, const HeapUse &after, int count)
{
    std::printf("  %-52s %8.0f B heap + %8.0f B in %.0f mapped blocks\n", what,
                double(after.heap - before.heap) / count,
                double(after.mapped - before.mapped) / count,
                double(after.mappedBlocks - before.mappedBlocks) / count);
}

// Microseconds per call of one step, as median (min-max) over rounds of about a tenth of
// a second each, the steps of a round timed one after the other.
void timeSteps(const std::vector<std::pair<const char *, Step>> &steps, int rounds)
{
    std::vector<Step> calls;
    std::vector<int> counts;
    for (const auto &step : steps) {
        calls.push_back(step.second);
        counts.push_back(callsFor(step.second, 0.1));
    }
    std::vector<std::vector<double>> micros = timeRounds(calls, counts, rounds);
    for (std::vector<double> &figures : micros) {
        for (double &figure : figures)
            figure *= 1e6;
    }
    for (size_t s = 0; s < steps.size(); ++s)
        std::printf("  %-52s %s us\n", steps[s].first,
                    formatSpread(spreadOf(micros[s]), 2).c_str());
}

// What a handler costs for a 16x16 GIF: its heap, and the time to create and destroy it
// with and without reading its one frame. glibc's allocator maps a request past its mmap
// threshold on its own block and unmaps it when it is freed; the threshold starts at
// 128 KiB and rises to the size of the first mapped block freed. A new process showing
// a few icons meets the first case, a long-running one the second: both are measured,
// with the threshold held first at its initial value, then above a handler's record.
// Runs before anything else in the process has made a decoder.
void measureHandler(int rounds)
{
    const QByteArray icon = smallIcon();
    QBuffer buffer;
    buffer.setData(icon);
    buffer.open(QIODevice::ReadOnly);
    QImage image;
    auto readOnce = [&] {
        QGifHandler handler;
        buffer.seek(0);
        handler.setDevice(&buffer);
        handler.read(&image);
    };
    const std::vector<std::pair<const char *, Step>> steps = {
        { "QGifHandler created and deleted", [] { delete new QGifHandler; } },
        { "  and its frame read through a QBuffer", readOnce },
        { "QImageReader on a QBuffer, frame read", [&] {
              buffer.seek(0);
              QImageReader reader(&buffer, "gif");
              reader.read(&image);
          } },
        { "QGifDecoder alone on the bytes", [&] { oursDecode(icon, nullptr); } },
    };

    std::printf("Handler for a 16x16 GIF of %d bytes (sizeof QGifHandler %d, QGifDecoder %d)\n",
                int(icon.size()), int(sizeof(QGifHandler)), int(sizeof(QGifDecoder)));
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    std::printf("As in a new process (glibc's mmap threshold held at its initial 128 KiB):\n");
    // The device's own read buffer (Qt 5 makes one on the first read) is not the
    // handler's: it is made before the count starts.
    char head[6];
    buffer.peek(head, sizeof(head));
    HeapUse before = heapInUse();
    auto *first = new QGifHandler;
    printHeap("heap of a handler, created", before, heapInUse(), 1);
    buffer.seek(0);
    first->setDevice(&buffer);
    first->read(&image);
    printHeap("  its frame read", before, heapInUse(), 1);
    delete first;
    image = QImage();
    printHeap("  left after it is deleted", before, heapInUse(), 1);
    timeSteps({ steps[0], steps[1] }, rounds);

    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    std::printf("As in a long-running process (threshold above the record):\n");
    // Many handlers alive at once, each with its frame read, as a view full of icons.
    constexpr int Alive = 64;
    std::vector<std::unique_ptr<QBuffer>> buffers;
    for (int i = 0; i < Alive; ++i) {
        buffers.emplace_back(new QBuffer);
        buffers.back()->setData(icon);
        buffers.back()->open(QIODevice::ReadOnly);
        buffers.back()->peek(head, sizeof(head));
    }
    std::vector<QImage> images(Alive);
    before = heapInUse();
    std::vector<std::unique_ptr<QGifHandler>> handlers;
    for (int i = 0; i < Alive; ++i) {
        handlers.emplace_back(new QGifHandler);
        handlers.back()->setDevice(buffers[size_t(i)].get());
        handlers.back()->read(&images[size_t(i)]);
    }
    printHeap("heap of each of 64 handlers alive, frames read", before, heapInUse(), Alive);
    handlers.clear();
    images.clear();
    timeSteps(steps, rounds);
}

} // namespace

int main(int argc, char **argv)
{
    std::string mode = "table";
    QStringList corpora;
    TimingOptions timing;
    // A regular expression the input names must contain, in every mode; empty: all.
    std::string filter;
    std::vector<char *> rest = { argv[0] };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&arg](const char *option) {
            return arg.rfind(option, 0) == 0 ? arg.substr(std::strlen(option)) : std::string();
        };
        if (!value("--mode=").empty())
            mode = value("--mode=");
        else if (!value("--corpus=").empty())
            corpora.append(QString::fromStdString(value("--corpus=")));
        else if (!value("--rounds=").empty())
            timing.rounds = std::max(1, std::atoi(value("--rounds=").c_str()));
        else if (!value("--sample-time=").empty())
            timing.sampleTime = std::atof(value("--sample-time=").c_str());
        else if (!value("--filter=").empty())
            filter = value("--filter=");
        else
            rest.push_back(argv[i]);
    }
    if (corpora.isEmpty())
        corpora.append(QStringLiteral(BENCH_CORPUS));
    int restCount = int(rest.size());
    // QMovie hands out pixmaps, which need a GUI application; no display is needed.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    if (!QImageReader::supportedImageFormats().contains("gif")) {
        std::fprintf(stderr, "no gif plugin in %s\n", PLUGIN_DIR);
        return 1;
    }

    // Before anything else makes a decoder (see measureHandler).
    if (mode == "handler") {
        measureHandler(timing.rounds);
        QString why;
        if (!builtPluginIsLoaded(&why)) {
            std::fprintf(stderr, "%s\n", qPrintable(why));
            return 1;
        }
        return 0;
    }

    std::vector<Input> inputs;
    for (const QString &corpus : corpora)
        loadCorpus(corpus, &inputs);
    if (!filter.empty()) {
        const std::regex names(filter);
        inputs.erase(std::remove_if(inputs.begin(), inputs.end(),
                                    [&](const Input &input) {
                                        return !std::regex_search(input.name, names);
                                    }),
                     inputs.end());
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "no GIF files in %s (make them with make-corpus.sh)\n",
                     qPrintable(corpora.join(QStringLiteral(", "))));
        return 1;
    }
    readerDecode(inputs.front().files.front(), Keep::Previous);
    QString why;
    if (!builtPluginIsLoaded(&why)) {
        std::fprintf(stderr, "%s\n", qPrintable(why));
        return 1;
    }

    if (mode == "instructions") {
        countInstructions(inputs);
        return 0;
    }
    if (mode == "verify")
        return verify(inputs) ? 0 : 1;

    if (mode == "linear") {
        benchmark::Initialize(&restCount, rest.data());
        const std::vector<LinearCase> cases = makeLinearCases(corpora.front());
        registerLinear(cases);
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    }
    if (mode != "table" && mode != "time") {
        std::fprintf(stderr, "unknown mode: %s\n", mode.c_str());
        return 2;
    }
    if (rest.size() > 1) {
        std::fprintf(stderr, "unknown argument: %s\n", rest[1]);
        return 2;
    }
    // "time" skips the frame comparison, for profiling the timed runs alone.
    if (mode == "table" && !verify(inputs))
        return 1;
    // Large blocks come from the heap and stay there, for every decoder alike. glibc
    // otherwise maps blocks above a threshold that moves with what was freed before, and
    // whether a decoder's canvas of 33 MB (3840x2160) is then mapped afresh on every run,
    // with a page fault per 4 KiB, depends on the order of the allocations around it:
    // that cost the same decoder a quarter of its speed in one column and nothing in the
    // next. The table times decoding, not the kernel's zeroing of new pages.
    mallopt(M_MMAP_THRESHOLD, 512 << 20);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    timeInterleaved(inputs, timing);
    return 0;
}
