/*
 * Writes the usage texts line by line from two constant tables: a short usage that opens with the
 * code and its message, and the full help. printUsage cuts the program name out of the path, picks
 * the table by the code and passes both values to printLines, which fills each line as its Fill
 * says. The text of a code comes from the library through messageOf. The tables are checked at
 * compile time, so a lost line stops the build instead of reaching the output as a null pointer.
 */
#include "cli/usage.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "cli/messages.h"
#include "krvc/krvc.h"

namespace cli {
namespace {

// Which values a line's printf format takes.
enum class Fill : std::uint8_t {
  // Goes out through writeMessage and not as a format, so a '%' in such a text needs no doubling.
  kNone,            // plain text
  // The arguments are passed in this order, so the text must have its %d before its %s, as
  // "Fehlercode: %d = %s" has.
  kCodeAndMessage,  // %d the code, %s its message
  // One argument is passed, so the text must have exactly one %s and no other conversion.
  kProgramName,     // %s the program name
};

// One line of a usage text. The two fields must be kept in step by hand: the format comes out of a
// table at run time, so the compiler cannot compare its conversions with the arguments that
// printLines passes. A %s in a line marked kCodeAndMessage before the %d would take the number for
// a pointer, and a %s in a kNone line would be shown unfilled.
struct TextLine {
  const char* text;  // without the line feed
  Fill fill;
};

// clang-format off
constexpr std::array<TextLine, 19> kShortUsage = {{
    {"Fehlercode: %d = %s", Fill::kCodeAndMessage},
    {"  Aufruf lautet:", Fill::kNone},
    {"", Fill::kNone},
    {"  %s [inputfile|-stdin] [outputfile|-stdout] [-c|-d] [-o] [-k key] [-text|-bin|-textbin|-rec|-textde|-textdos|-textdedos]", Fill::kProgramName},
    {"  -stdin     Lesen von stdin anstatt Eingabedatei", Fill::kNone},
    {"  -stdout    Schreiben auf stdout anstatt Ausgabedatei", Fill::kNone},
    {"  -c         compress", Fill::kNone},
    {"  -d         decompress", Fill::kNone},
    {"  -o         Ausgabedatei ueberschreiben, falls vorhanden", Fill::kNone},
    {"  -text      Satzstruktur mit Code-Umsetzung Umlaute international", Fill::kNone},
    {"  -bin       Binaere Daten jeder Art ohne Code-Umsetzung", Fill::kNone},
    {"  -textbin   Satzstruktur ohne Code-Umsetzung", Fill::kNone},
    {"  -rec       Satzstruktur ohne Code-Umsetzung", Fill::kNone},
    {"  -textde    Satzstruktur mit Code-Umsetzung Umlaute deutsch", Fill::kNone},
    {"  -textdos   Satzstruktur mit Code-Umsetzung Umlaute international DOS", Fill::kNone},
    {"  -textdedos Satzstruktur mit Code-Umsetzung Umlaute deutsch DOS", Fill::kNone},
    {"  -k         Schluessel zum Verschluesseln/Entschluesseln", Fill::kNone},
    {"  -v         komprimierte Datei pruefen, ohne etwas zu schreiben", Fill::kNone},
    {"  %s -h      Hilfe (ausfuehrliche Beschreibung)", Fill::kProgramName},
}};

// The heading, the introduction and the syntax line (8 lines), then the description
// (130 lines), which closes with the end line.
constexpr std::size_t kHelpLeadLines = 8;
// Must change with the number of description lines. One initialiser too many for the array does
// not compile; one too few leaves a null text at the end, which allLinesPresent rejects.
constexpr std::size_t kHelpDescriptionLines = 130;
// Holds 8 + 130 = 138 lines. Only the heading and the syntax line take a value, the program name
// in both; no line takes the code. Some entries are raw strings, which spares the backslashes
// before their quotes; the resulting text is the same as with the escaped form.
constexpr std::array<TextLine, kHelpLeadLines + kHelpDescriptionLines> kFullHelp = {{
    {"Help-Text von Programm %s", Fill::kProgramName},
    {"Das Programm komprimiert bzw. dekomprimiert eine Datei", Fill::kNone},
    {"Bei Angabe eines Schluessels wird dieser zusaetzlich zum", Fill::kNone},
    {"Verschluesseln bzw. Entschluesseln verwendet.", Fill::kNone},
    {"", Fill::kNone},
    {"Syntax:", Fill::kNone},
    {"%s [inputfile|-stdin] [outputfile|-stdout] [-c|-d] [-o] [-k key] [-text|-bin|-textbin|-rec|-textde|-textdos|-textdedos]", Fill::kProgramName},
    {"", Fill::kNone},
    {"inputfile     Name der Eingabedatei", Fill::kNone},
    {"              Die Angabe der Eingabedatei ist erforderlich; fehlt", Fill::kNone},
    {"              sie, so endet der Lauf mit einer Fehlermeldung.", Fill::kNone},
    {"              Mit \"-stdin\" wird anstelle einer Eingabedatei von der", Fill::kNone},
    {"              Standardeingabe gelesen. Das ist nur erlaubt, wenn die", Fill::kNone},
    {"              Daten durch Umleitung aus einer Datei oder ueber eine", Fill::kNone},
    {"              Pipe kommen; eine Eingabe ueber die Tastatur ist nicht", Fill::kNone},
    {"              erlaubt.", Fill::kNone},
    {"", Fill::kNone},
    {"outputfile    Name der Ausgabedatei", Fill::kNone},
    {"              Die Angabe der Ausgabedatei ist optional.", Fill::kNone},
    {"              Fehlt sie, so wird beim Komprimieren der Name der", Fill::kNone},
    {"              Eingabedatei um die Zeichen \".krvc\" erweitert.", Fill::kNone},
    {"              Beim Dekomprimieren wird der Name verwendet, der im Kopf", Fill::kNone},
    {"              der komprimierten Datei gespeichert ist (der Name der", Fill::kNone},
    {"              Datei, die komprimiert wurde).", Fill::kNone},
    {"              Ist keiner dieser Namen vorhanden, so endet der Lauf mit", Fill::kNone},
    {"              einer Fehlermeldung.", Fill::kNone},
    {"              Beim Lesen von der Standardeingabe muss die Ausgabedatei", Fill::kNone},
    {"              angegeben oder \"-stdout\" verwendet werden.", Fill::kNone},
    {"              Mit \"-stdout\" wird anstelle einer Ausgabedatei auf die", Fill::kNone},
    {"              Standardausgabe geschrieben. Das ist nur erlaubt, wenn", Fill::kNone},
    {"              die Ausgabe in eine Datei oder eine Pipe umgeleitet", Fill::kNone},
    {"              wird, niemals auf den Bildschirm.", Fill::kNone},
    {"", Fill::kNone},
    {"Behandlungsrichtung", Fill::kNone},
    {"  -c            compress", Fill::kNone},
    {"                Die Eingabedatei wird komprimiert, mit \"-k key\"", Fill::kNone},
    {"                zusaetzlich verschluesselt. Eine bereits komprimierte", Fill::kNone},
    {"                und verschluesselte Datei darf erneut komprimiert und", Fill::kNone},
    {"                verschluesselt werden.", Fill::kNone},
    {"  -d            decompress", Fill::kNone},
    {"                Die Eingabedatei wird dekomprimiert, mit \"-k key\"", Fill::kNone},
    {"                zusaetzlich entschluesselt. Es koennen nur Dateien", Fill::kNone},
    {"                dekomprimiert werden, die mit diesem Programm", Fill::kNone},
    {"                erstellt wurden.", Fill::kNone},
    {"              Ist die Eingabedatei verschluesselt, so ist der richtige", Fill::kNone},
    {"              Schluessel erforderlich.", Fill::kNone},
    {R"(              Es darf nur eine der Angaben "-c" und "-d" gemacht)", Fill::kNone},
    {"              werden. Fehlen beide, so wird die Eingabedatei", Fill::kNone},
    {"              untersucht: ist sie eine komprimierte Datei dieses", Fill::kNone},
    {"              Programms, so wird sie dekomprimiert, sonst wird sie", Fill::kNone},
    {"              komprimiert.", Fill::kNone},
    {"              Beim Lesen von der Standardeingabe darf die Angabe der", Fill::kNone},
    {"              Behandlungsrichtung nicht fehlen.", Fill::kNone},
    {"", Fill::kNone},
    {"-o            overwrite", Fill::kNone},
    {"              Ist die Ausgabedatei bereits vorhanden, so wird sie", Fill::kNone},
    {"              ueberschrieben.", Fill::kNone},
    {"              Ohne diese Angabe endet der Lauf mit einer", Fill::kNone},
    {"              Fehlermeldung, wenn die Ausgabedatei bereits vorhanden", Fill::kNone},
    {"              ist.", Fill::kNone},
    {"", Fill::kNone},
    {"-k            Key, Zeichenfolge als Verschluesselungsbegriff", Fill::kNone},
    {"              Das naechste Argument ist der Schluessel.", Fill::kNone},
    {"              Beim Komprimieren ohne Schluessel wird nur komprimiert,", Fill::kNone},
    {"              nicht verschluesselt.", Fill::kNone},
    {"              Wird eine verschluesselte Datei ohne Schluessel oder", Fill::kNone},
    {"              mit einem falschen Schluessel dekomprimiert, so endet", Fill::kNone},
    {"              der Lauf mit einer Fehlermeldung. Mit einem falschen", Fill::kNone},
    {"              Schluessel wird nichts entschluesselt.", Fill::kNone},
    {"              Mit \"-k -\" wird der Schluessel am Terminal ohne", Fill::kNone},
    {"              Anzeige abgefragt und steht so weder in der", Fill::kNone},
    {"              Prozessliste noch in der Befehlshistorie. Gefragt", Fill::kNone},
    {"              wird erst, wenn der Lauf ihn braucht: beim", Fill::kNone},
    {"              Dekomprimieren einmal, wenn die Datei verschluesselt", Fill::kNone},
    {"              ist, beim Komprimieren zur Kontrolle zweimal.", Fill::kNone},
    {"              Weichen die beiden Eingaben voneinander ab, so wird", Fill::kNone},
    {"              erneut gefragt, bis zu drei Mal.", Fill::kNone},
    {"", Fill::kNone},
    {"-l            list", Fill::kNone},
    {"              Zeigt auf der Standardausgabe, was eine komprimierte", Fill::kNone},
    {"              Datei enthaelt, ohne sie zu dekomprimieren: den", Fill::kNone},
    {"              gespeicherten Namen, die Benutzerdaten, die Art der", Fill::kNone},
    {"              Daten, ob ein Schluessel noetig ist, die Zahl der", Fill::kNone},
    {"              Bloecke und Teilbloecke und ihre Laengen, eine Angabe", Fill::kNone},
    {"              je Zeile. Ein Schluessel wird nicht gebraucht.", Fill::kNone},
    {R"(              Anzugeben ist genau eine Eingabedatei oder "-stdin";)", Fill::kNone},
    {R"(              keine Ausgabedatei und weder "-c", "-d", "-o", "-k",)", Fill::kNone},
    {R"(              "-u", "-stdout" noch ein Datenformat.)", Fill::kNone},
    {"", Fill::kNone},
    {"-v            verify", Fill::kNone},
    {"              Prueft eine komprimierte Datei, ohne etwas zu", Fill::kNone},
    {"              schreiben: sie wird ganz dekomprimiert und, mit", Fill::kNone},
    {R"(              "-k key", entschluesselt; jede Pruefsumme und jeder)", Fill::kNone},
    {"              Satz werden geprueft. Der Fehlercode ist derselbe wie", Fill::kNone},
    {"              beim Dekomprimieren; ist die Datei in Ordnung, so", Fill::kNone},
    {"              meldet eine Zeile \"<Name>: OK\" das auf der", Fill::kNone},
    {"              Standardfehlerausgabe.", Fill::kNone},
    {R"(              Anzugeben ist genau eine Eingabedatei oder "-stdin";)", Fill::kNone},
    {R"(              keine Ausgabedatei und weder "-c", "-d", "-o", "-l",)", Fill::kNone},
    {R"(              "-u", "-stdout" noch ein Datenformat.)", Fill::kNone},
    {"", Fill::kNone},
    {"Datenformate", Fill::kNone},
    {"  -text       Standard-Text", Fill::kNone},
    {"              Satzstruktur, gespeichert im ASCII-Code mit", Fill::kNone},
    {"              internationalen Umlauten; beim Dekomprimieren wird", Fill::kNone},
    {"              in den lokalen Code zurueckgesetzt.", Fill::kNone},
    {"  -textbin    Saetze", Fill::kNone},
    {"  -rec        Saetze", Fill::kNone},
    {"              Satzstruktur, ohne Code-Umsetzung gespeichert;", Fill::kNone},
    {"              jedes Byte bleibt beim Komprimieren und beim", Fill::kNone},
    {"              Dekomprimieren unveraendert.", Fill::kNone},
    {"  -bin        Binaer", Fill::kNone},
    {"              Binaere Daten jeder Art, ohne Code-Umsetzung", Fill::kNone},
    {"              gespeichert; jedes Byte bleibt unveraendert.", Fill::kNone},
    {"              In dieser Form kann jede Datei komprimiert", Fill::kNone},
    {"              werden.", Fill::kNone},
    {"  -textde     Standard-Text", Fill::kNone},
    {"              Satzstruktur, gespeichert im ASCII-Code mit deutschen", Fill::kNone},
    {"              Umlauten; beim Dekomprimieren wird in den lokalen", Fill::kNone},
    {"              Code zurueckgesetzt.", Fill::kNone},
    {"  -textdos    Standard-Text", Fill::kNone},
    {"              Satzstruktur, gespeichert im ASCII-Code fuer DOS mit", Fill::kNone},
    {"              internationalen Umlauten; beim Dekomprimieren wird", Fill::kNone},
    {"              in den lokalen Code zurueckgesetzt.", Fill::kNone},
    {"  -textdedos  Standard-Text", Fill::kNone},
    {"              Satzstruktur, gespeichert im ASCII-Code fuer DOS mit", Fill::kNone},
    {"              deutschen Umlauten; beim Dekomprimieren wird in den", Fill::kNone},
    {"              lokalen Code zurueckgesetzt.", Fill::kNone},
    {"", Fill::kNone},
    {"  Es darf nur eine der unterschiedlichen Datenformate angegeben werden.", Fill::kNone},
    {"", Fill::kNone},
    {"-tj<n>        Anzahl der Worker-Threads, 0 bis 64", Fill::kNone},
    {"              0 (Standard): so viele, wie CPUs fuer das Programm", Fill::kNone},
    {"              verfuegbar sind; 1: alles im Hauptthread. Das Ergebnis", Fill::kNone},
    {"              ist fuer jede Anzahl dasselbe; jeder Worker braucht", Fill::kNone},
    {"              bei der Standardgroesse etwa 9 MB Speicher.", Fill::kNone},
    {"", Fill::kNone},
    {"*** Ende der Hilfe-Informationen ***", Fill::kNone},
}};
// clang-format on

// A table with fewer initialisers than its size would end in null texts.
template <std::size_t N>
constexpr bool allLinesPresent(const std::array<TextLine, N>& table) {
  // Entries without an initialiser are zeroed, which makes their text null and their fill kNone.
  // The test is on the pointer and not on the length, so the entries with "" pass: they are the
  // intended blank lines.
  return std::ranges::all_of(table, [](const TextLine& line) { return line.text != nullptr; });
}
// With 18 initialisers for the 19 places, the last text would be null and this check would fail.
// Checking here means printLines can use each text without a test of its own.
static_assert(allLinesPresent(kShortUsage));
// The same check for the long table, where a miscounted line is much harder to see by eye.
static_assert(allLinesPresent(kFullHelp));
// Catches what the null check cannot: a line added behind the end line together with a raised
// count. The string_view is needed to compare the characters; a plain == on two literals would
// compare their addresses.
static_assert(std::string_view(kFullHelp.back().text) == "*** Ende der Hilfe-Informationen ***");

// The table's message of `code`, or the text that names a code the table lacks.
std::string messageOf(int code) {
  // A null result means that the library has no text for the code. The fallback below then still
  // tells the user the number.
  if (const char* text = krvc_result_message(code); text != nullptr) return text;
  // " Unbekannter Fehlercode: -32768  " needs 33 bytes.
  std::array<char, 48> fallback{};
  // The longest 32-bit value, -2147483648, has 11 characters: 25 before it, 2 after it and the
  // terminator make 39 bytes, which fit into the 48. snprintf would cut a longer text rather than
  // write past the array.
  std::snprintf(fallback.data(), fallback.size(), " Unbekannter Fehlercode: %d  ", code);
  // The return type copies the characters into a string before the local array goes away; with a
  // const char* return type the caller would get a dangling pointer.
  return fallback.data();
}

// The size is a template parameter because the two tables have different array types, of 19 and
// 138 lines. `name` must not be null, since it is passed for a %s; programName ensures that.
// `code` matters only to a table with a kCodeAndMessage line.
template <std::size_t N>
void printLines(const std::array<TextLine, N>& table, int code, const char* name) {
  // Table order is output order, and each entry is written separately, so the whole text is never
  // held in one buffer.
  for (const TextLine& line : table) {
    switch (line.fill) {
      case Fill::kCodeAndMessage:
        // The string from messageOf is a temporary that lives until the end of this statement, so
        // its c_str() is valid during the call. Storing that pointer in a variable first would
        // leave it dangling. If the library has no text for 999, the line reads "Fehlercode: 999 =
        // Unbekannter Fehlercode: 999  ", with two blanks after the '=' because the fallback
        // begins with one.
        message(line.text, code, messageOf(code).c_str());
        break;
      case Fill::kProgramName:
        // The name is an argument and never part of the format, so a '%' in the program's file
        // name is printed as it stands.
        message(line.text, name);
        break;
      // Takes the kNone lines, the blank ones included.
      default:
        writeMessage(line.text);
        break;
    }
    // The table texts carry no line feed, so each line gets its own here, whatever its fill. An
    // entry with "" becomes an empty line this way.
    writeMessage("\n");
  }
}

}  // namespace

// Walks the path once and moves `name` behind each separator it meets, so the last one decides:
// "/usr/bin/krvc" passes through "usr/bin/krvc" and "bin/krvc" to "krvc". Nothing is copied, so
// the result is valid only as long as the path is. An extension stays: "tools\krvc.exe" gives
// "krvc.exe".
const char* programName(const char* programPath) {
  // argv[0] can be null when a process is started with an empty argument list. The literal exists
  // for the whole run, so callers get a string they can print in this case too.
  if (programPath == nullptr) return "";
  const char* name = programPath;
  for (const char* p = programPath; *p != '\0'; ++p) {
    // Both separators count on every platform. A separator at the very end is no problem: p + 1 is
    // then the terminator, so "bin/" gives the empty name.
    if (*p == '/' || *p == '\\') name = p + 1;
  }
  return name;
}

// Only writes the text: it neither ends the process nor returns a status, so the exit code remains
// the caller's business.
void printUsage(int code, const char* programPath) {
  const char* const name = programName(programPath);
  // Zero is no failure to explain, so it stands for the request for help. All other values,
  // negative ones and codes without a library text included, go to the short usage.
  if (code == KRVC_OK) {
    // The code is passed only because printLines takes it for both tables; no line of the help
    // shows it.
    printLines(kFullHelp, code, name);
  } else {
    // Here the first line shows the code with its message, and the syntax line and the closing
    // hint at -h show the name.
    printLines(kShortUsage, code, name);
  }
}

}  // namespace cli
