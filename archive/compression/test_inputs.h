// Sample inputs of the compression tests: text, zero-heavy, random, runs and tiny blocks.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace archivetest {

using Bytes = std::vector<uint8_t>;

inline std::vector<std::pair<std::string, Bytes>> SampleInputs() {
  // The samples share one generator, so adding or moving a draw changes the random samples after
  // it.
  std::mt19937 rng(2024);
  std::vector<std::pair<std::string, Bytes>> out;
  // Sample n is n bytes of value n: tiny0 is empty and tiny3 is 3, 3, 3.
  for (size_t n = 0; n <= 4; ++n) out.push_back({"tiny" + std::to_string(n), Bytes(n, static_cast<uint8_t>(n))});
  out.push_back({"tiny_zeros3", Bytes(3, 0)});
  const std::string sentence = "Sector data of an archive member, repeated with small changes: ";
  Bytes text;
  for (int i = 0; text.size() < 4096; ++i) {
    text.insert(text.end(), sentence.begin(), sentence.end());
    text.push_back(static_cast<uint8_t>('0' + i % 10));
  }
  text.resize(4096);
  out.push_back({"text", text});
  Bytes sparse(4096, 0);
  // Setting the low bit keeps the planted bytes nonzero; they lie 1 to 200 positions apart.
  for (size_t i = 0; i < sparse.size(); i += 1 + rng() % 200) sparse[i] = static_cast<uint8_t>(rng() | 1);
  out.push_back({"zero_heavy", sparse});
  Bytes noise(4096);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());
  out.push_back({"random", noise});
  out.push_back({"all_zero", Bytes(10000, 0)});
  // Runs are 1 to 600 bytes long and the last is not cut, so the sample ends between 20000 and
  // 20599 bytes.
  Bytes runs;
  while (runs.size() < 20000)
    runs.insert(runs.end(), 1 + rng() % 600, static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()));
  out.push_back({"runs", runs});
  // Text, noise and zeros in one input of 4096 + 1000 + 3000 = 8096 bytes.
  Bytes mixed = text;
  mixed.insert(mixed.end(), noise.begin(), noise.begin() + 1000);
  mixed.insert(mixed.end(), 3000, 0);
  out.push_back({"mixed", mixed});
  return out;
}

}  // namespace archivetest
