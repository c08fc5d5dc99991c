#include "imageio/stb_guard.h"

#include <algorithm>
#include <climits>

namespace wup {

namespace {

// Reads the bytes as stb_image's context does: 0 past the end.
struct Reader {
  const uint8_t* data;
  size_t size;
  size_t pos = 0;
  bool atEnd() const { return pos >= size; }
  int get8() { return pos < size ? data[pos++] : 0; }
  int get16be() {
    const int hi = get8();
    return hi << 8 | get8();
  }
};

constexpr int kMaxHuffmanCodes = 256;

// The tables a JPEG has defined so far: Huffman tables by class (0 DC, 1 AC) and number, and
// quantisation tables; and the quantisation table of each component of the frame.
struct JpegTables {
  bool huffman[2][4] = {};
  bool quantisation[4] = {};
  int frameQuantisation[4] = {};
  int frameComponents = 0;
};

// One DHT segment read the way stb_image reads it: tables follow one another until the
// segment's length is used up, each with 16 code counts and then its symbols.
bool huffmanSegmentFits(Reader& r, JpegTables& tables) {
  int remaining = r.get16be() - 2;
  while (remaining > 0) {
    const int q = r.get8(), tableClass = q >> 4, number = q & 15;
    int codes = 0;
    for (int i = 0; i < 16; ++i) codes += r.get8();
    if (codes > kMaxHuffmanCodes) return false;
    if (tableClass <= 1 && number <= 3) tables.huffman[tableClass][number] = true;
    remaining -= 17 + codes;
    r.pos += size_t(codes);
    if (r.atEnd()) return true;
  }
  return true;
}

// A DQT segment: the tables it defines, each a byte of precision and number, then 64 entries of
// one or two bytes.
void noteQuantisationTables(Reader r, JpegTables& tables) {
  int remaining = r.get16be() - 2;
  while (remaining > 0 && !r.atEnd()) {
    const int q = r.get8(), precision = q >> 4, number = q & 15;
    if (precision > 1 || number > 3) return;  // stb_image refuses it
    tables.quantisation[number] = true;
    const int entryBytes = precision == 0 ? 1 : 2;
    r.pos += size_t(64 * entryBytes);
    remaining -= 1 + 64 * entryBytes;
  }
}

// A frame header (SOF): the quantisation table of each component.
void noteFrame(Reader r, JpegTables& tables) {
  r.get16be();  // length
  r.get8();     // precision
  r.get16be();  // height
  r.get16be();  // width
  const int components = r.get8();
  tables.frameComponents = std::min(components, 4);
  for (int i = 0; i < tables.frameComponents; ++i) {
    r.get8();  // id
    r.get8();  // sampling factors
    tables.frameQuantisation[i] = r.get8();
  }
}

// A scan header (SOS) read as stb_image reads it: the tables the scan decodes with must have been
// defined: the Huffman tables its components name, of the kinds this scan uses, and the
// quantisation tables of the frame (stb_image would otherwise use tables it never filled, from
// uninitialised memory: garbage indices past its arrays, garbage factors in the pixels).
bool scanTablesDefined(Reader r, bool progressive, const JpegTables& tables) {
  for (int i = 0; i < tables.frameComponents; ++i) {
    const int q = tables.frameQuantisation[i];
    if (q <= 3 && !tables.quantisation[q]) return false;
  }
  r.get16be();  // length
  const int components = r.get8();
  int dc[4] = {}, ac[4] = {};
  for (int i = 0; i < components && i < 4; ++i) {
    r.get8();  // component id
    const int q = r.get8();
    dc[i] = q >> 4;
    ac[i] = q & 15;
  }
  if (components < 1 || components > 4) return true;  // stb_image refuses it
  const int spectralStart = r.get8();
  r.get8();  // spectral end
  const int approximationHigh = r.get8() >> 4;
  const bool usesDc = !progressive || (spectralStart == 0 && approximationHigh == 0);
  const bool usesAc = !progressive || spectralStart != 0;
  for (int i = 0; i < components; ++i) {
    if (dc[i] > 3 || ac[i] > 3) return true;  // stb_image refuses it
    if (usesDc && !tables.huffman[0][dc[i]]) return false;
    if (usesAc && !tables.huffman[1][ac[i]]) return false;
  }
  return true;
}

// Walks the marker segments of a JPEG; entropy-coded data between them is stepped over byte by
// byte (stuffed 0xFF 0x00 and restart markers are not segments).
bool jpegFits(const uint8_t* data, size_t size) {
  Reader r{data, size, 1};
  JpegTables tables;
  bool progressive = false;
  while (!r.atEnd()) {
    if (r.get8() != 0xFF) continue;
    int marker = r.get8();
    while (marker == 0xFF && !r.atEnd()) marker = r.get8();
    const bool standalone =
        marker == 0x00 || marker == 0x01 || (marker >= 0xD0 && marker <= 0xD9);
    if (standalone) continue;
    if (marker == 0xC4) {
      if (!huffmanSegmentFits(r, tables)) return false;
      continue;
    }
    if (marker == 0xC2) progressive = true;
    if (marker >= 0xC0 && marker <= 0xC2) noteFrame(r, tables);
    if (marker == 0xDB) noteQuantisationTables(r, tables);
    if (marker == 0xDA && !scanTablesDefined(r, progressive, tables)) return false;
    const size_t start = r.pos;
    const int length = r.get16be();
    r.pos = start + size_t(length < 2 ? 2 : length);
  }
  return true;
}

bool pnmSpace(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A P5/P6 file read as stb_image reads it: the three header numbers, each checked for overflow,
// and then the raster, which must be all there (stb_image leaves the pixels of a short raster
// unwritten and still returns them: whatever the memory held would be taken for the image).
bool pnmFits(const uint8_t* data, size_t size) {
  Reader r{data, size, 2};
  int c = r.get8();
  long long numbers[3] = {};
  for (long long& value : numbers) {
    for (;;) {
      while (!r.atEnd() && pnmSpace(c)) c = r.get8();
      if (r.atEnd() || c != '#') break;
      while (!r.atEnd() && c != '\n' && c != '\r') c = r.get8();
    }
    while (!r.atEnd() && c >= '0' && c <= '9') {
      value = value * 10 + (c - '0');
      if (value > INT_MAX) return false;
      c = r.get8();
    }
  }
  // The raster starts after the byte that ended the maximum value.
  const double components = data[1] == '6' ? 3.0 : 1.0, sampleBytes = numbers[2] > 255 ? 2.0 : 1.0;
  const double rasterBytes = double(numbers[0]) * double(numbers[1]) * components * sampleBytes;
  return rasterBytes <= double(size - std::min(r.pos, size));
}

// stb_image takes a file for a JPEG when it starts with 0xFF, any further 0xFF fill bytes and
// then the start-of-image marker 0xD8.
bool looksLikeJpeg(const uint8_t* data, size_t size) {
  if (size < 2 || data[0] != 0xFF) return false;
  size_t i = 1;
  while (i < size && data[i] == 0xFF) ++i;
  return i < size && data[i] == 0xD8;
}

}  // namespace

bool stbCanTakeSafely(const uint8_t* data, size_t size) {
  if (looksLikeJpeg(data, size)) return jpegFits(data, size);
  if (size >= 2 && data[0] == 'P' && (data[1] == '5' || data[1] == '6')) {
    return pnmFits(data, size);
  }
  return true;
}

}  // namespace wup
