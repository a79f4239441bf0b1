// speckle_picture <picture.png>
//
// Draws the background picture of the drop zone and the processing screen:
// 2,000 x 1,500 pixels, 8-bit RGBA, light grey speckles on a transparent
// ground, densest a little below the centre and thinning out towards the
// edges. The picture depends only on the fixed seed below: every run writes
// the same bytes.
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int width = 2000;
constexpr int height = 1500;
constexpr std::uint64_t seed = 0x4e656c7661726f31ull;

// Where the speckles crowd: a little below the centre.
constexpr double centreX = width * 0.5;
constexpr double centreY = height * 0.58;
constexpr double spreadX = width * 0.27;
constexpr double spreadY = height * 0.27;

constexpr int clusteredSpeckles = 30000;
constexpr int scatteredSpeckles = 3500;

// splitmix64: small, fast and the same on every platform.
class Random
{
public:
    explicit Random(std::uint64_t s) : state(s) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    // Uniform in [0, 1).
    double uniform() { return static_cast<double>(next() >> 11) * (1.0 / 9007199254740992.0); }

    // Standard normal (Box-Muller).
    double normal()
    {
        const double u1 = 1.0 - uniform();
        const double u2 = uniform();
        return std::sqrt(-2.0 * std::log(u1)) * std::cos(6.283185307179586 * u2);
    }

private:
    std::uint64_t state;
};

// Premultiplied grey level and alpha per pixel, composited "over".
struct Canvas
{
    std::vector<float> grey = std::vector<float>(static_cast<std::size_t>(width) * height, 0.0f);
    std::vector<float> alpha = std::vector<float>(static_cast<std::size_t>(width) * height, 0.0f);

    // An anti-aliased disc; coverage from the distance to the rim.
    void disc(double x, double y, double radius, float level, float opacity)
    {
        const int x0 = std::max(0, static_cast<int>(std::floor(x - radius - 1)));
        const int x1 = std::min(width - 1, static_cast<int>(std::ceil(x + radius + 1)));
        const int y0 = std::max(0, static_cast<int>(std::floor(y - radius - 1)));
        const int y1 = std::min(height - 1, static_cast<int>(std::ceil(y + radius + 1)));

        for (int py = y0; py <= y1; ++py)
            for (int px = x0; px <= x1; ++px)
            {
                const double d = std::hypot(px + 0.5 - x, py + 0.5 - y);
                const double coverage = std::clamp(radius + 0.5 - d, 0.0, 1.0);

                if (coverage <= 0.0)
                    continue;

                const float a = opacity * static_cast<float>(coverage);
                const std::size_t i = static_cast<std::size_t>(py) * width + px;
                grey[i] = level * a + grey[i] * (1.0f - a);
                alpha[i] = a + alpha[i] * (1.0f - a);
            }
    }
};

void speckle(Canvas& canvas, Random& random, double x, double y)
{
    // Mostly fine grains, now and then a larger fleck.
    const double size = random.uniform();
    const double radius = 0.6 + 2.6 * size * size * size;
    const float level = static_cast<float>(0.74 + 0.2 * random.uniform());
    const float opacity = static_cast<float>(0.35 + 0.65 * random.uniform());
    canvas.disc(x, y, radius, level, opacity);
}

void drawSpeckles(Canvas& canvas)
{
    Random random(seed);

    for (int placed = 0; placed < clusteredSpeckles;)
    {
        const double x = centreX + spreadX * random.normal();
        const double y = centreY + spreadY * random.normal();

        if (x < 0 || y < 0 || x >= width || y >= height)
            continue;

        speckle(canvas, random, x, y);
        ++placed;
    }

    // A thin sprinkle over the whole picture, fading towards the edges.
    for (int placed = 0; placed < scatteredSpeckles;)
    {
        const double x = random.uniform() * width;
        const double y = random.uniform() * height;
        const double dx = (x - centreX) / (width * 0.5);
        const double dy = (y - centreY) / (height * 0.5);

        if (random.uniform() > std::exp(-(dx * dx + dy * dy)))
            continue;

        speckle(canvas, random, x, y);
        ++placed;
    }
}

void appendBigEndian(std::vector<unsigned char>& out, std::uint32_t v)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<unsigned char>(v >> shift));
}

void appendChunk(std::vector<unsigned char>& png, const char* type, const std::vector<unsigned char>& data)
{
    appendBigEndian(png, static_cast<std::uint32_t>(data.size()));
    const std::size_t typeStart = png.size();
    png.insert(png.end(), type, type + 4);
    png.insert(png.end(), data.begin(), data.end());
    const auto crc = crc32(0L, png.data() + typeStart, static_cast<uInt>(png.size() - typeStart));
    appendBigEndian(png, static_cast<std::uint32_t>(crc));
}

bool encodePng(const Canvas& canvas, std::vector<unsigned char>& png)
{
    // Scanlines of straight (not premultiplied) RGBA, each with filter type 0.
    std::vector<unsigned char> raw;
    raw.reserve(static_cast<std::size_t>(height) * (1 + width * 4));

    for (int y = 0; y < height; ++y)
    {
        raw.push_back(0);

        for (int x = 0; x < width; ++x)
        {
            const std::size_t i = static_cast<std::size_t>(y) * width + x;
            const float a = canvas.alpha[i];
            const float level = a > 0.0f ? canvas.grey[i] / a : 0.0f;
            const auto g = static_cast<unsigned char>(std::lround(std::clamp(level, 0.0f, 1.0f) * 255.0f));
            const auto alpha8 = static_cast<unsigned char>(std::lround(std::clamp(a, 0.0f, 1.0f) * 255.0f));
            const unsigned char value = alpha8 == 0 ? 0 : g;
            raw.insert(raw.end(), { value, value, value, alpha8 });
        }
    }

    uLongf compressedSize = compressBound(static_cast<uLong>(raw.size()));
    std::vector<unsigned char> compressed(compressedSize);

    if (compress2(compressed.data(), &compressedSize, raw.data(), static_cast<uLong>(raw.size()), 9) != Z_OK)
        return false;

    compressed.resize(compressedSize);

    static const unsigned char signature[] = { 0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n' };
    png.assign(signature, signature + sizeof(signature));

    std::vector<unsigned char> header;
    appendBigEndian(header, width);
    appendBigEndian(header, height);
    header.insert(header.end(), { 8, 6, 0, 0, 0 }); // 8 bits, RGBA, deflate, no filter set, not interlaced
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", compressed);
    appendChunk(png, "IEND", {});
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2)
    {
        std::fprintf(stderr, "usage: speckle_picture <picture.png>\n");
        return 2;
    }

    Canvas canvas;
    drawSpeckles(canvas);

    std::vector<unsigned char> png;

    if (! encodePng(canvas, png))
    {
        std::fprintf(stderr, "speckle_picture: compression failed\n");
        return 1;
    }

    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    out.close();

    if (! out)
    {
        std::fprintf(stderr, "speckle_picture: cannot write %s\n", argv[1]);
        return 1;
    }

    return 0;
}
