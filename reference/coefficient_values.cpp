/*
 * Decodes one plane and scatters its significant coefficients into a dense array. The top bit
 * plane is read first, because it precedes the passes in the stream and they start from it.
 */
#include "reference/coefficient_values.h"

#include "codec/big_buffer.h"

namespace wup {

std::vector<int32_t> decodeCoefficients(RangeDecoder& dec, ProbabilityModel& model,
                                        const SubbandLayout& layout, ListEntries entries) {
  const int32_t top = checkedTopBitPlane(dec, model);
  const size_t n = size_t(layout.size());
  SignificantSet significant(n, true);
  // As the plane decoder gives them: words in large pages, not cleared.
  BigBuffer<uint32_t> words(n, RawBuffer::Pages::kHugeWhenLarge, RawBuffer::Start::kUnset);
  decodeSignificant(dec, model, layout, top, significant, words.get(), entries);
  // Zero is the result for positions missing from the set.
  std::vector<int32_t> values(n, 0);
  for (size_t i = 0; i < significant.size(); ++i) {
    values[size_t(significant.positions[i])] = significant.values[i];
  }
  return values;
}

}  // namespace wup
