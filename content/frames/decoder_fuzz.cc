// Fuzzes the frame decoder. The first four bytes steer the run: frame or raw block decoder,
// whether a key (the MD5 of the header the input announces, or of all of it) is set, verified
// decoding, a seek and its target, the input chunk size and the output size (or none). The
// key service knows one key id, so encrypted blocks can be reached.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "content/frames/decoder.h"
#include "content/keys/key_service.h"
#include "net/base/md5.h"

namespace {

class OneKey : public quarn::IKeyService {
 public:
  uint32_t GetKey(const void* id, size_t idSize, void* destination, size_t capacity, uint32_t) override {
    static const uint8_t kId[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    static const uint8_t kValue[16] = {0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                                       0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    if (idSize != sizeof kId || std::memcmp(id, kId, idSize) != 0) return 0;
    if (destination) std::memcpy(destination, kValue, std::min(capacity, sizeof kValue));
    return sizeof kValue;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  const uint8_t mode = data[0];
  const size_t chunk = 1 + data[1] * 33u;
  const uint8_t seekAt = data[2];
  const size_t outSize = data[3] & 0x80 ? 0 : 1 + (data[3] & 0x7f) * 64u;
  data += 4;
  size -= 4;

  OneKey keys;
  quarn::Decoder* d =
      mode & 1 ? quarn::Decoder::CreateFrameDecoder(&keys, 0) : quarn::Decoder::CreateBlockDecoder(&keys, 0);
  if ((mode & 2) && size != 0) {
    uint8_t key[16];
    size_t keyed = size;
    if ((mode & 4) && size >= 8) {
      const uint32_t header = uint32_t{data[4]} << 24 | uint32_t{data[5]} << 16 | uint32_t{data[6]} << 8 | data[7];
      if (header != 0 && header <= size) keyed = header;
    }
    tzl::MD5(key, data, keyed);
    d->SetEKey(key, sizeof key, size, 0);
  }
  const uint32_t flags = mode & 8 ? quarn::DECODE_VERIFY : 0;
  std::vector<uint8_t> out(std::max<size_t>(outSize, 1));
  size_t pos = 0;
  bool sought = !(mode & 16);
  for (int step = 0; step < 100000; ++step) {
    if (!sought && pos >= size / 2) {
      sought = true;
      uint64_t in = 0;
      if (d->Seek(uint64_t{seekAt} * 97, (mode & 32) ? quarn::DECODE_VERIFY : 0, &in) == quarn::E_SUCCESS) {
        if (in > size) break;
        pos = static_cast<size_t>(in);
      }
    }
    const size_t n = std::min(chunk, size - pos);
    size_t used = n;
    size_t made = outSize ? outSize : 4096;
    const quarn::Result r = d->Decode(data + pos, &used, outSize ? out.data() : nullptr, &made,
                                      flags | (pos + n == size ? quarn::DECODE_LAST : 0));
    if (used > n || (outSize && made > outSize)) __builtin_trap();  // a count beyond what was given
    pos += used;
    if (r != quarn::E_SUCCESS && r != quarn::E_NOT_VERIFIED) break;
    if (used == 0 && made == 0) break;
  }
  quarn::Decoder::Release(d);
  return 0;
}
