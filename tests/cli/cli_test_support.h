// Helpers of the front-end tests: a mutable argv built from strings, and a capture of the
// message stream in an anonymous temporary file.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include "cli/run_settings.h"
#include "platform/platform.h"
#include "support/fake_clock.h"

namespace cli_test {

// argv[0] is "krvc"; the texts stay owned here and may be changed by the code under test.
struct Argv {
  std::vector<std::string> texts;
  std::vector<char*> pointers;

  explicit Argv(std::vector<std::string> args) : texts(std::move(args)) {
    texts.insert(texts.begin(), "krvc");
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
  }
  Argv(std::initializer_list<const char*> args)
      : Argv(std::vector<std::string>(args.begin(), args.end())) {}

  int argc() const { return static_cast<int>(texts.size()); }
  char** argv() { return pointers.data(); }
};

using testsupport::MessageCapture;

// Splits a text into its lines; every line must end with '\n'.
inline std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, text.size()) << "text does not end with a line feed";
  return lines;
}

// The short usage for the program name "krvc", as it must appear after the first line.
inline const std::vector<std::string> kShortUsageBody = {
    "  Aufruf lautet:",
    "",
    "  krvc [inputfile|-stdin] [outputfile|-stdout] [-c|-d] [-o] [-k key] "
    "[-text|-bin|-textbin|-rec|-textde|-textdos|-textdedos]",
    "  -stdin     Lesen von stdin anstatt Eingabedatei",
    "  -stdout    Schreiben auf stdout anstatt Ausgabedatei",
    "  -c         compress",
    "  -d         decompress",
    "  -o         Ausgabedatei ueberschreiben, falls vorhanden",
    "  -text      Satzstruktur mit Code-Umsetzung Umlaute international",
    "  -bin       Binaere Daten jeder Art ohne Code-Umsetzung",
    "  -textbin   Satzstruktur ohne Code-Umsetzung",
    "  -rec       Satzstruktur ohne Code-Umsetzung",
    "  -textde    Satzstruktur mit Code-Umsetzung Umlaute deutsch",
    "  -textdos   Satzstruktur mit Code-Umsetzung Umlaute international DOS",
    "  -textdedos Satzstruktur mit Code-Umsetzung Umlaute deutsch DOS",
    "  -k         Schluessel zum Verschluesseln/Entschluesseln",
    "  krvc -h      Hilfe (ausfuehrliche Beschreibung)",
};

}  // namespace cli_test
