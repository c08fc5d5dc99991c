// Helpers shared by the C++ tests: SHA-256 of a byte range, file reading, simple PNM loading.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "codec/image.h"

namespace wup::testing {

// Returns the digest as 64 lowercase hex digits. The message is copied and padded in memory, then
// folded into h one 64-byte block at a time.
inline std::string sha256Hex(const uint8_t* data, size_t size) {
  static const uint32_t k[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};
  uint32_t h[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
  std::vector<uint8_t> msg(data, data + size);
  // Padding is one 0x80 byte, zeros up to 56 modulo 64, then the 8-byte bit length. A 3-byte
  // message fills one block; a 56-byte one no longer fits and takes two.
  msg.push_back(0x80);
  while (msg.size() % 64 != 56) msg.push_back(0);
  const uint64_t bits = uint64_t(size) * 8;
  // The length goes in most significant byte first, as the block words are read below.
  for (int i = 7; i >= 0; --i) msg.push_back(uint8_t(bits >> (8 * i)));
  // n must be 1 to 31, since 0 would shift by the full 32 bits, which is undefined.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (size_t off = 0; off < msg.size(); off += 64) {
    uint32_t w[64];
    for (int i = 0; i < 16; ++i) {
      // The casts come before the shifts because a byte would otherwise promote to signed int, and
      // 0x80 << 24 does not fit one.
      w[i] = uint32_t(msg[off + 4 * i]) << 24 | uint32_t(msg[off + 4 * i + 1]) << 16 |
             uint32_t(msg[off + 4 * i + 2]) << 8 | msg[off + 4 * i + 3];
    }
    for (int i = 16; i < 64; ++i) {
      const uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
    for (int i = 0; i < 64; ++i) {
      const uint32_t t1 = hh + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                          k[i] + w[i];
      const uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
      // The order matters: each variable takes its neighbour's value before that neighbour is
      // overwritten. e and a come after their old values have moved on.
      hh = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // The block's result is added to the previous state rather than replacing it, which chains the
    // blocks together.
    h[0] += a, h[1] += b, h[2] += c, h[3] += d, h[4] += e, h[5] += f, h[6] += g, h[7] += hh;
  }
  std::string hex;
  // Eight hex digits and the terminating null. The %08x keeps leading zeros, so the digest length
  // is fixed.
  char buf[9];
  for (uint32_t v : h) {
    std::snprintf(buf, sizeof buf, "%08x", v);
    hex += buf;
  }
  return hex;
}

template <class Bytes>  // a stream or an image's samples
std::string sha256Hex(const Bytes& v) {
  // data() must convert to const uint8_t*, so containers of wider elements do not compile here.
  return sha256Hex(v.data(), v.size());
}

inline ByteBuffer readFileBytes(const std::string& path) {
  // Binary mode keeps newline translation from altering bytes on platforms that do it.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return ByteBuffer(std::istreambuf_iterator<char>(in), {});
}

// Plain "P5/P6 w h 255\n" files as the test data holds them.
inline Image readSimplePnm(const std::string& path) {
  const ByteBuffer bytes = readFileBytes(path);
  // Only the first 64 bytes are parsed as text, so the header must fit in them. Raster bytes that
  // end up in head are harmless because just four tokens are read.
  std::string head(bytes.begin(), bytes.begin() + std::min<size_t>(bytes.size(), 64));
  std::istringstream in(head);
  std::string magic;
  int maxval = 0;
  Image img;
  in >> magic >> img.width >> img.height >> maxval;
  img.channels = magic == "P6" ? 3 : 1;
  // Skips the single whitespace byte after maxval. For "P5 4 4 255\n" the stream stands at 10 and
  // the raster starts at 11. Reading maxval is what brings the stream to this point.
  const size_t start = size_t(in.tellg()) + 1;
  img.samples.assign(bytes.begin() + start,
                     bytes.begin() + start + size_t(img.width) * img.height * img.channels);
  return img;
}

// A photograph-like picture: smooth shading, hard edges and fine grain.
inline Image makePicture(int32_t width, int32_t height, int32_t channels, uint32_t seed = 1) {
  Image img;
  img.width = width;
  img.height = height;
  img.channels = channels;
  img.samples.resize(size_t(width) * height * channels);
  // The noise is a plain recurrence from the seed, so equal arguments give the same grain on each
  // run.
  uint32_t noise = seed;
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      // Advanced once per pixel, not per channel, so the channels share their grain.
      noise = noise * 1664525u + 1013904223u;
      const double fx = double(x) / width, fy = double(y) / height;
      const double base = 120 + 60 * std::sin(fx * 6 + fy * 2) * std::cos(fy * 4);
      const double edge = ((x / 23 + y / 17) % 2) ? 25 : -25;
      // The top four bits give 0 to 15, hence grain of -8 to 7. The low bits of such a generator
      // repeat with short periods.
      const double grain = double(noise >> 28) - 8;
      for (int32_t c = 0; c < channels; ++c) {
        double v = base + edge * (c == 1 ? 0.5 : 1.0) + grain + 30.0 * c * fy;
        // The terms can add up to nearly 272 in the third channel (180 + 25 + 7 + 60), and
        // converting a double beyond 255 to uint8_t is undefined.
        v = v < 0 ? 0 : (v > 255 ? 255 : v);
        img.samples[(size_t(y) * width + x) * channels + c] = uint8_t(v);
      }
    }
  }
  return img;
}

// Returns decibels against a peak of 255 (65025 is 255 squared): a difference of 1 in each sample
// gives about 48.1. Images that are empty or differ in sample count give -1, which fails a
// minimum-quality check. Identical ones give 999 in place of a division by zero.
inline double psnr(const Image& a, const Image& b) {
  if (a.samples.size() != b.samples.size() || a.samples.empty()) return -1.0;
  double sum = 0;
  for (size_t i = 0; i < a.samples.size(); ++i) {
    const double d = double(a.samples[i]) - double(b.samples[i]);
    sum += d * d;
  }
  const double mse = sum / double(a.samples.size());
  return mse == 0 ? 999.0 : 10.0 * std::log10(65025.0 / mse);
}

inline std::string dataPath(const std::string& name) {
  // WUP_TEST_DATA_DIR must be defined as a string when the tests are compiled.
  return std::string(WUP_TEST_DATA_DIR) + "/" + name;
}

}  // namespace wup::testing
