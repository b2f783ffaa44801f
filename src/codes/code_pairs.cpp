#include "codes/code_pairs.h"

#include <array>

#include "codes/code_tables.h"

namespace codes {
namespace {

struct PairCell {
  std::uint8_t tableNumber;
  std::uint8_t lineEndMode;
};

// clang-format off
// Stored combinations (origin, stored format) in table order; an origin 'P' host stores no 'D'.
constexpr std::array<std::array<char, 2>, 11> kStored = {{
    {'S', 'T'}, {'S', 'D'}, {'S', 'B'}, {'S', 'R'},
    {'P', 'T'}, {'P', 'B'}, {'P', 'R'},
    {'W', 'T'}, {'W', 'D'}, {'W', 'B'}, {'W', 'R'},
}};

// Local combinations (system, requested format) in table order.
constexpr std::array<std::array<char, 2>, 12> kLocal = {{
    {'S', 'T'}, {'S', 'B'}, {'S', 'R'}, {'S', 'D'},
    {'P', 'T'}, {'P', 'B'}, {'P', 'R'}, {'P', 'D'},
    {'W', 'T'}, {'W', 'B'}, {'W', 'R'}, {'W', 'D'},
}};

// Table number and line-end mode for each stored combination (rows, as kStored) unpacked as
// each local combination (columns, as kLocal).
constexpr std::array<std::array<PairCell, 12>, 11> kMatrix = {{
    {{{1, 0}, {1, 0}, {1, 0}, {3, 0}, {1, 0}, {1, 0}, {1, 0}, {3, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}}},  // ST
    {{{1, 0}, {1, 0}, {1, 0}, {3, 0}, {1, 0}, {1, 0}, {1, 0}, {3, 0}, {0, 1}, {1, 0}, {1, 1}, {0, 1}}},  // SD
    {{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 1}, {0, 0}, {0, 1}, {4, 1}}},  // SB
    {{{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {2, 1}, {0, 0}, {0, 0}, {4, 1}}},  // SR
    {{{1, 0}, {1, 2}, {1, 0}, {3, 0}, {1, 1}, {1, 2}, {1, 1}, {3, 1}, {0, 1}, {1, 2}, {1, 1}, {0, 1}}},  // PT
    {{{0, 0}, {0, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 2}, {0, 0}, {0, 0}, {2, 1}, {0, 2}, {0, 1}, {4, 1}}},  // PB
    {{{0, 0}, {0, 2}, {0, 0}, {0, 0}, {0, 0}, {0, 2}, {0, 0}, {0, 0}, {2, 1}, {0, 2}, {0, 1}, {4, 1}}},  // PR
    {{{1, 0}, {0, 2}, {0, 0}, {3, 0}, {1, 0}, {0, 2}, {0, 0}, {3, 0}, {0, 2}, {0, 2}, {0, 1}, {0, 2}}},  // WT
    {{{1, 0}, {0, 2}, {0, 0}, {3, 0}, {1, 0}, {0, 2}, {0, 0}, {3, 0}, {0, 2}, {0, 2}, {0, 1}, {0, 2}}},  // WD
    {{{1, 0}, {0, 2}, {0, 0}, {3, 0}, {1, 0}, {0, 2}, {0, 0}, {3, 0}, {0, 1}, {0, 2}, {0, 1}, {0, 1}}},  // WB
    {{{1, 0}, {0, 2}, {0, 0}, {3, 0}, {1, 0}, {0, 2}, {0, 0}, {3, 0}, {0, 1}, {0, 2}, {0, 2}, {0, 1}}},  // WR
}};
// clang-format on

constexpr std::size_t kPairCount = kStored.size() * kLocal.size();

// Rows ordered by stored combination, then local combination, and closed by the end row,
// whose origin '0' no lookup letter matches.
constexpr std::array<CodePair, kPairCount + 1> buildPairTable() {
  std::array<CodePair, kPairCount + 1> table{};
  std::size_t row = 0;
  for (std::size_t s = 0; s < kStored.size(); ++s) {
    for (std::size_t l = 0; l < kLocal.size(); ++l) {
      table[row++] = CodePair{kStored[s][0],
                              kStored[s][1],
                              kLocal[l][0],
                              kLocal[l][1],
                              static_cast<TableNumber>(kMatrix[s][l].tableNumber),
                              kMatrix[s][l].lineEndMode};
    }
  }
  table[row] = CodePair{'0', 0, 0, 0, TableNumber::kNone, 0};
  return table;
}

constexpr auto kPairTable = buildPairTable();

constexpr bool rowsUnique() {
  for (std::size_t i = 0; i < kPairCount; ++i) {
    for (std::size_t j = i + 1; j < kPairCount; ++j) {
      const auto& a = kPairTable[i];
      const auto& b = kPairTable[j];
      if (a.origin == b.origin && a.storedFormat == b.storedFormat &&
          a.localSystem == b.localSystem && a.localFormat == b.localFormat) {
        return false;
      }
    }
  }
  return true;
}

constexpr bool cellsInRange() {
  for (std::size_t i = 0; i < kPairCount; ++i) {
    if (kPairTable[i].tableNumber > TableNumber::kGermanEbcdicToLatin1 ||
        kPairTable[i].lineEndMode > 2) {
      return false;
    }
  }
  return true;
}

static_assert(kPairCount == 132);
static_assert(rowsUnique(), "every combination of four letters occurs once");
static_assert(cellsInRange());
static_assert(kPairTable[kPairCount].origin == '0');

// Systems that share a row of the table: 'U' and 'M' are ASCII systems like 'W', 'I' is read
// as the host 'S' and 'O' as the host 'P'.
constexpr char canonicalSystem(char letter) {
  switch (letter) {
    case 'U':
    case 'M':
      return 'W';
    case 'I':
      return 'S';
    case 'O':
      return 'P';
    default:
      return letter;
  }
}

constexpr bool isEbcdicHost(char origin) {
  return origin == 'S' || origin == 'I' || origin == 'P' || origin == 'O';
}

}  // namespace

const CodePair* findCodePair(char origin, char storedFormat, char localSystem, char localFormat) {
  if (localFormat == ' ') localFormat = storedFormat;
  origin = canonicalSystem(origin);
  localSystem = canonicalSystem(localSystem);
  for (const auto& row : kPairTable) {
    if (row.origin == '0') break;
    if (row.origin == origin && row.storedFormat == storedFormat &&
        row.localSystem == localSystem && row.localFormat == localFormat) {
      return &row;
    }
  }
  return nullptr;
}

void convertForUnpacking(std::span<std::uint8_t> data, const CodePair* pair) {
  if (pair == nullptr || pair->tableNumber == TableNumber::kNone ||
      pair->tableNumber > TableNumber::kGermanEbcdicToLatin1) {
    return;
  }
  translateBuffer(data, codeTable(pair->tableNumber));
}

void convertForPacking(char origin, std::span<std::uint8_t> record, char localFormat) {
  if (!isEbcdicHost(origin)) return;
  TableNumber table = TableNumber::kNone;
  switch (localFormat) {
    case 'T':
      table = TableNumber::kEbcdicToLatin1;
      break;
    case 'D':
      table = TableNumber::kGermanEbcdicToLatin1;
      break;
    case 'O':
      table = TableNumber::kGermanEbcdicToCp850;
      break;
    case 'M':
      table = TableNumber::kEbcdicToCp850;
      break;
    default:
      return;
  }
  translateBuffer(record, codeTable(table));
}

}  // namespace codes
