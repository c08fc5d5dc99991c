// Every row of the reference set: encoding reproduces the stream, decoding the samples.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/image_codec.h"
#include "test_support.h"

namespace wup {
namespace {

// Checks the codec against stored files, with one manifest row per test parameter. Encoding is
// compared by the SHA-256 of the stream, decoding by size, channel count and the SHA-256 of the
// samples. Marks in a stream's file name decide which rows skip encoding and which must be
// reported as truncated.
struct Row {
  std::string image, stream, streamSha, decodedSha;
  int quality, width, height, channels;
};

std::vector<Row> manifest() {
  std::ifstream in(testing::dataPath("conformance/MANIFEST.tsv"));
  std::string line;
  std::getline(in, line);  // column names
  std::vector<Row> rows;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::istringstream f(line);
    Row r;
    // Fields are split at whitespace in the file's column order, which is not the order in Row; a
    // value containing a space would shift those after it.
    f >> r.image >> r.quality >> r.stream >> r.streamSha >> r.width >> r.height >> r.channels >>
        r.decodedSha;
    rows.push_back(r);
  }
  return rows;
}

bool isDecoderOnly(const Row& r) {
  return r.stream.find("_truncated") != std::string::npos ||
         r.stream.find("_extended") != std::string::npos;
}

class Conformance : public ::testing::TestWithParam<Row> {};

TEST_P(Conformance, EncoderReproducesStream) {
  const Row& r = GetParam();
  if (isDecoderOnly(r)) GTEST_SKIP() << "decoder-only row";
  const Image img = testing::readSimplePnm(testing::dataPath("conformance/" + r.image));
  EXPECT_EQ(testing::sha256Hex(encodeImage(img, r.quality)), r.streamSha);
}

TEST_P(Conformance, DecoderReproducesSamples) {
  const Row& r = GetParam();
  const ByteBuffer stream = testing::readFileBytes(testing::dataPath("conformance/" + r.stream));
  // Stops here if the stored stream itself differs, so that a later mismatch points to decoding.
  ASSERT_EQ(testing::sha256Hex(stream), r.streamSha);
  DecodeReport report;
  const Image img = decodeImage(stream.data(), stream.size(), report);
  EXPECT_EQ(report.truncated, r.stream.find("_truncated") != std::string::npos);
  EXPECT_EQ(img.width, r.width);
  EXPECT_EQ(img.height, r.height);
  EXPECT_EQ(img.channels, r.channels);
  EXPECT_EQ(testing::sha256Hex(img.samples), r.decodedSha);
}

INSTANTIATE_TEST_SUITE_P(Reference, Conformance, ::testing::ValuesIn(manifest()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           std::string name = info.param.stream;
                           for (char& c : name) {
                             // GoogleTest takes only letters, digits and underscores in these
                             // names, so "a-1.x" becomes "a_1_x". Names must also be unique:
                             // streams differing only in punctuation would clash.
                             if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace wup
