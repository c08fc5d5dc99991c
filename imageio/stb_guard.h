// Checks that keep inputs away from faults of the system's stb_image (2.27): bytes that would
// make one of its decoders write outside its tables or overflow its integers are refused
// before stb_image sees them, as if stb_image had failed to decode them.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wup {

// False for a JPEG with a Huffman table of more than 256 codes (stb_image stores them past the
// end of its table) or with a scan that uses Huffman or quantisation tables never defined
// (stb_image reads them from uninitialised memory), for a binary PNM whose header numbers do
// not fit an int (stb_image's number reader overflows) and for one whose raster is shorter than
// its header says (stb_image hands back the pixels it could not read as they were in memory).
// True for everything else.
bool stbCanTakeSafely(const uint8_t* data, size_t size);

}  // namespace wup
