// The code-pair table: for each unpacking, which table converts the records and how their
// line ends are written; and the conversions of records for packing and unpacking.
#pragma once

#include <cstdint>
#include <span>

#include "codes/code_tables.h"

namespace codes {

struct CodePair {
  char origin;               // system letter of the stored data
  char storedFormat;         // stored format letter
  char localSystem;          // system that unpacks
  char localFormat;          // format requested for the output
  TableNumber tableNumber;   // kNone or one of tables 1..4
  std::uint8_t lineEndMode;  // 0 none, 1 CR LF after every record with line end, 2 its own
};

// Returns the row for the four letters (localFormat blank means the stored format), or null.
const CodePair* findCodePair(char origin, char storedFormat, char localSystem, char localFormat);

// Converts a record's data (the bytes behind its line-end byte) in place with the pair's
// table; no pair or table number 0 leaves it unchanged.
void convertForUnpacking(std::span<std::uint8_t> data, const CodePair* pair);

// Converts a record as read (line-end byte and data) in place when `origin` marks an EBCDIC
// host; this system's own letter 'W' never converts.
void convertForPacking(char origin, std::span<std::uint8_t> record, char localFormat);

}  // namespace codes
