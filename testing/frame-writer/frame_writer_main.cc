// frame-writer [--no-table] [--block-size N] [--mode N|Z|4|F] [--encrypt S|A --key-name HEX
//              --key HEX [--iv HEX]] IN OUT
// Writes IN as a frame to OUT and prints "ekey=<hex> esize=<n> csize=<n>".
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "testing/frame-writer/frame_writer.h"

namespace {

// Reads two digits at a time, high digit first, so "0aff" gives the bytes 0x0a and 0xff. An empty
// string gives an empty vector.
framewriter::Bytes FromHex(const std::string& hex) {
  framewriter::Bytes out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

int Usage() {
  std::fprintf(stderr,
               "usage: frame-writer [--no-table] [--block-size N] [--mode N|Z|4|F] "
               "[--encrypt S|A --key-name HEX --key HEX [--iv HEX]] IN OUT\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bool table = true;
  size_t blockSize = 256 * 1024;
  char mode = 'Z';
  // Zero doubles as "no encryption": the wrapping step below runs for a nonzero cipher.
  char cipher = 0;
  framewriter::Bytes keyName, key, iv;
  std::string in, out;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Advances i past the option's value, so the loop does not take that value for IN or OUT. At
    // the end of the arguments it yields "", whose [0] is a NUL character and may be read.
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--no-table") {
      table = false;
    } else if (a == "--block-size") {
      blockSize = std::stoull(value());
    } else if (a == "--mode") {
      mode = value()[0];
    } else if (a == "--encrypt") {
      cipher = value()[0];
    } else if (a == "--key-name") {
      keyName = FromHex(value());
    } else if (a == "--key") {
      key = FromHex(value());
    } else if (a == "--iv") {
      iv = FromHex(value());
    } else if (in.empty()) {
      in = a;
    } else if (out.empty()) {
      out = a;
    } else {
      return Usage();
    }
  }
  if (in.empty() || out.empty() || blockSize == 0) return Usage();
  std::ifstream input(in, std::ios::binary);
  if (!input) {
    std::fprintf(stderr, "frame-writer: cannot read %s\n", in.c_str());
    return 1;
  }
  const framewriter::Bytes data((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  // Without a table the frame may hold one block, so the block size is set one above the input
  // size: 10 bytes of input get a block size of 11. The extra one also keeps the block size above
  // zero for an empty input.
  std::vector<framewriter::BlockSpec> blocks = table ? framewriter::EvenBlocks(mode, blockSize, data.size())
                                                     : framewriter::EvenBlocks(mode, data.size() + 1, data.size());
  for (auto& b : blocks) {
    // The nested frame is cut by the same block size. With --no-table and the default size, 600
    // KiB becomes one 'F' block whose inner blocks take 256, 256 and 88 KiB. This must come before
    // the encryption step, which moves the finished block inside another.
    if (mode == 'F') b.inner = framewriter::EvenBlocks('Z', blockSize, b.size);
    if (cipher) {
      // The copy is taken before b is reset, because it becomes inner[0] of the new 'E' block.
      // Both have the same size, since size counts decoded bytes and encryption leaves those
      // alone.
      framewriter::BlockSpec plain = b;
      b = framewriter::BlockSpec{};
      b.mode = 'E';
      b.size = plain.size;
      b.cipher = cipher;
      b.keyName = keyName;
      b.key = key;
      b.iv = iv;
      b.inner.push_back(plain);
    }
  }
  const framewriter::Frame frame = framewriter::WriteFrame(blocks, table, data.data(), data.size());
  std::ofstream output(out, std::ios::binary | std::ios::trunc);
  output.write(reinterpret_cast<const char*>(frame.bytes.data()), static_cast<std::streamsize>(frame.bytes.size()));
  // Flushing brings out write errors still held back by buffering, before success is reported. A
  // file that could not be opened ends up here too, as its stream is already in a failed state.
  if (!output.flush()) {
    std::fprintf(stderr, "frame-writer: cannot write %s\n", out.c_str());
    return 1;
  }
  std::printf("ekey=");
  for (uint8_t b : frame.ekey) std::printf("%02x", b);
  std::printf(" esize=%zu csize=%zu\n", frame.bytes.size(), data.size());
  return 0;
}
