// Side-by-side GIF decoding benchmark over the benchmark corpus: our decoder driven
// directly, our plugin through QImageReader (plugin search path pinned to this build
// tree, loaded library checked), giflib with a compositor and stb_image. Every decoder
// produces whole 32-bit canvases for every frame; throughput is canvas pixels times
// frames per second. Before timing, the frames of every decoder are compared with ours.
//
//   gifbench [--corpus=DIR] [--mode=table|time|instructions|linear|verify] [benchmark flags]
//
// table (default): verify, then time every file with every decoder and print one table.
// instructions: run each decode once between callgrind client requests (run it under
//     valgrind --tool=callgrind --instr-atstart=no; bench/run.sh reads the dumps).
// linear: decoding time against input size for repeated frames, frames lying mostly
//     outside the logical screen, and one frame far taller than the screen.
// time: the table without the comparison first (for profiling the timed runs).
// verify: only the comparison of frames.

#include "gifwriter.h"
#include "peers.h"
#include "pluginmaps.h"
#include "qgifhandler_p.h"

#include <benchmark/benchmark.h>
#include <valgrind/callgrind.h>

#include <QtCore/qbuffer.h>
#include <QtCore/qcoreapplication.h>
#include <QtCore/qdir.h>
#include <QtCore/qfile.h>
#include <QtCore/qfileinfo.h>
#include <QtCore/qrandom.h>
#include <QtGui/qimagereader.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

// One benchmark input: a corpus file, or a group of small files decoded back to back.
struct Input
{
    std::string name;
    std::vector<QByteArray> files;
    qint64 bytes = 0;
    qint64 pixels = 0; // canvas pixels x frames, summed over the files
    int frames = 0;
};

enum Decoder { Ours, OursCopy, Reader, Giflib, Stb, DecoderCount };
const char *const decoderNames[DecoderCount] = { "ours", "ours+copy", "QImageReader",
                                                 "giflib", "stb_image" };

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

int readerDecode(const QByteArray &data, QVector<QImage> *frames)
{
    QBuffer buffer;
    buffer.setData(data);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, "gif");
    QImage image;
    int count = 0;
    // The previous frame stays alive while the next one is decoded, as in a player.
    while (reader.read(&image)) {
        ++count;
        if (frames)
            frames->append(image);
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

int runDecoder(int decoder, const QByteArray &data)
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
        return readerDecode(data, nullptr);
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

std::vector<Input> loadCorpus(const QString &dir)
{
    std::vector<Input> inputs;
    QDir corpus(dir);
    const QStringList names = corpus.entryList({ QStringLiteral("*.gif") }, QDir::Files,
                                               QDir::Name);
    auto measure = [](Input &input) {
        for (const QByteArray &file : input.files) {
            QSize size;
            const int frames = oursDecode(file, nullptr, nullptr, &size);
            input.frames += frames;
            input.pixels += qint64(size.width()) * size.height() * frames;
            input.bytes += file.size();
        }
    };
    for (const QString &name : names) {
        QFile file(corpus.filePath(name));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        Input input;
        input.name = name.toStdString();
        input.files.push_back(file.readAll());
        measure(input);
        inputs.push_back(std::move(input));
    }
    QDir icons(corpus.filePath(QStringLiteral("icons")));
    if (icons.exists()) {
        Input input;
        input.name = "icons/ (all)";
        for (const QString &name :
             icons.entryList({ QStringLiteral("*.gif") }, QDir::Files, QDir::Name)) {
            QFile file(icons.filePath(name));
            if (file.open(QIODevice::ReadOnly))
                input.files.push_back(file.readAll());
        }
        measure(input);
        if (!input.files.empty())
            inputs.push_back(std::move(input));
    }
    return inputs;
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
    std::printf("%-34s %-13s %s\n", "file", "decoder", "result");
    for (const Input &input : inputs) {
        Comparison results[DecoderCount];
        for (size_t f = 0; f < input.files.size(); ++f) {
            const QByteArray &file = input.files[f];
            const std::string label = input.files.size() > 1 ? input.name + "#" + std::to_string(f)
                                                              : input.name;
            QVector<QImage> ours;
            oursDecode(file, &ours);
            QVector<QImage> viaReader;
            readerDecode(file, &viaReader);
            Comparison &reader = results[Reader];
            if (viaReader.size() != ours.size())
                reader.countMismatch = true;
            for (int i = 0; i < qMin(ours.size(), viaReader.size()); ++i) {
                ++reader.frames;
                if (viaReader[i] != ours[i]) {
                    ++reader.framesDiffering;
                    if (reader.first.empty())
                        reader.first = label + " frame " + std::to_string(i);
                }
            }
            for (int peer : { Giflib, Stb }) {
                if (peer == Stb && hasRestoreToPrevious(file)) {
                    results[peer].first = "skipped: stb_image 2.27 crashes on restore-to-previous";
                    results[peer].countMismatch = true;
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
        for (int d : { Reader, Giflib, Stb }) {
            const Comparison &c = results[d];
            std::string text;
            if (c.framesDiffering == 0 && !c.countMismatch) {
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
                if (d == Reader)
                    ok = false;
            }
            std::printf("%-34s %-13s %s\n", input.name.c_str(), decoderNames[d], text.c_str());
        }
    }
    std::printf("\n");
    return ok;
}

// Collects the fastest repetition of every benchmark for the closing table.
class TableReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &run : runs) {
            if (run.run_type != Run::RT_Iteration || run.error_occurred)
                continue;
            const double seconds = run.GetAdjustedRealTime()
                    / benchmark::GetTimeUnitMultiplier(run.time_unit);
            const std::string name = run.run_name.function_name;
            auto it = best.find(name);
            if (it == best.end() || seconds < it->second)
                best[name] = seconds;
        }
    }
    std::map<std::string, double> best;
};

void printTable(const std::vector<Input> &inputs, const TableReporter &reporter)
{
    std::printf("\nBest of the repetitions, one core (Mpix/s of canvas output = canvas pixels x "
                "frames / s):\n");
    std::printf("%-30s %-13s %10s %9s %9s\n", "file", "decoder", "Mpix/s", "MB/s",
                "x giflib");
    for (const Input &input : inputs) {
        const auto giflib = reporter.best.find(input.name + "/giflib");
        for (int d = 0; d < DecoderCount; ++d) {
            const auto it = reporter.best.find(input.name + "/" + decoderNames[d]);
            if (it == reporter.best.end())
                continue;
            const double mpix = input.pixels / it->second * 1e-6;
            const double mbs = input.bytes / it->second * 1e-6;
            const double ratio = giflib != reporter.best.end() ? giflib->second / it->second : 0;
            std::printf("%-30s %-13s %10.1f %9.1f %9.2f\n", input.name.c_str(), decoderNames[d],
                        mpix, mbs, ratio);
        }
    }
}

void registerTable(const std::vector<Input> &inputs)
{
    for (const Input &input : inputs) {
        for (int d = 0; d < DecoderCount; ++d) {
            if (d == Stb && std::any_of(input.files.begin(), input.files.end(),
                                        hasRestoreToPrevious))
                continue;
            const Input *in = &input;
            benchmark::RegisterBenchmark((input.name + "/" + decoderNames[d]).c_str(),
                                         [in, d](benchmark::State &state) {
                                             for (auto _ : state) {
                                                 for (const QByteArray &file : in->files)
                                                     benchmark::DoNotOptimize(runDecoder(d, file));
                                             }
                                             state.SetBytesProcessed(state.iterations() * in->bytes);
                                             state.counters["Mpix/s"] = benchmark::Counter(
                                                     double(in->pixels) * 1e-6,
                                                     benchmark::Counter::kIsIterationInvariantRate);
                                         })
                    ->Unit(benchmark::kMillisecond)
                    ->UseRealTime();
        }
    }
}

// One decode per file and decoder between callgrind client requests; the dump's name
// carries what bench/run.sh needs to print instructions per output pixel.
void countInstructions(const std::vector<Input> &inputs)
{
    for (const Input &input : inputs) {
        for (int d = 0; d < DecoderCount; ++d) {
            if (d == Stb && std::any_of(input.files.begin(), input.files.end(),
                                        hasRestoreToPrevious))
                continue;
            // A first run outside the measurement loads the plugin and warms the caches
            // and allocator, as the timed runs are warm too.
            for (const QByteArray &file : input.files)
                runDecoder(d, file);
            const std::string label = input.name + "|" + decoderNames[d] + "|"
                    + std::to_string(input.pixels) + "|" + std::to_string(input.bytes);
            CALLGRIND_ZERO_STATS;
            CALLGRIND_START_INSTRUMENTATION;
            for (const QByteArray &file : input.files)
                runDecoder(d, file);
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
                                                     in->throughReader ? readerDecode(in->data, nullptr)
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

} // namespace

int main(int argc, char **argv)
{
    std::string mode = "table";
    QString corpus = QStringLiteral(BENCH_CORPUS);
    std::vector<char *> rest = { argv[0] };
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--mode=", 0) == 0)
            mode = arg.substr(7);
        else if (arg.rfind("--corpus=", 0) == 0)
            corpus = QString::fromStdString(arg.substr(9));
        else
            rest.push_back(argv[i]);
    }
    int restCount = int(rest.size());
    QCoreApplication app(argc, argv);
    QCoreApplication::setLibraryPaths({ QStringLiteral(PLUGIN_DIR) });
    if (!QImageReader::supportedImageFormats().contains("gif")) {
        std::fprintf(stderr, "no gif plugin in %s\n", PLUGIN_DIR);
        return 1;
    }

    std::vector<Input> inputs = loadCorpus(corpus);
    if (inputs.empty()) {
        std::fprintf(stderr, "no GIF files in %s (make them with make-corpus.sh)\n",
                     qPrintable(corpus));
        return 1;
    }
    readerDecode(inputs.front().files.front(), nullptr);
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

    benchmark::Initialize(&restCount, rest.data());
    if (mode == "linear") {
        const std::vector<LinearCase> cases = makeLinearCases(corpus);
        registerLinear(cases);
        benchmark::RunSpecifiedBenchmarks();
        return 0;
    }
    // "time" skips the frame comparison, for profiling the timed runs alone.
    if (mode != "time" && !verify(inputs))
        return 1;
    registerTable(inputs);
    TableReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    printTable(inputs, reporter);
    benchmark::Shutdown();
    return 0;
}
