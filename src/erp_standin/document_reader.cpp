#include "erp_standin/document_reader.h"

#include <cctype>

#include <pugixml.hpp>

#include "common/encoding.h"
#include "erp_standin/files.h"
#include "erp_standin/support.h"

namespace trelvex::erp_standin {

namespace {

constexpr const char* kDocumentNamespace = "http://www.cdn.com.pl/optima/dokument";

// The encoding named by the file's XML declaration, in lower case; empty
// when the file has no declaration or names none. The parser checks the
// declaration itself; this only chooses how the bytes are read.
std::string DeclaredEncoding(const std::string& content) {
  if (content.compare(0, 5, "<?xml") != 0) return {};
  const std::size_t end = content.find("?>");
  if (end == std::string::npos) return {};
  const std::string decl = content.substr(0, end);
  std::size_t at = decl.find("encoding");
  if (at == std::string::npos) return {};
  at = decl.find_first_of("\"'", at);
  if (at == std::string::npos) return {};
  const std::size_t close = decl.find(decl[at], at + 1);
  if (close == std::string::npos) return {};
  std::string name = decl.substr(at + 1, close - at - 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The text inside an element (its character data, entities resolved), in
// UTF-8.
std::string ElementText(const pugi::xml_node& node, bool cp1250) {
  std::string text;
  for (const pugi::xml_node& child : node.children())
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  return cp1250 ? Cp1250ToUtf8(text) : text;
}

}  // namespace

std::vector<ImportedDocument> ReadDocumentFile(const std::filesystem::path& file) {
  const std::string name = PathUtf8(file);
  std::string content = ReadWholeFile(file).text;

  // Windows-1250 text is parsed as it stands: the markup is ASCII, so only
  // the few texts taken out of the file need converting.
  const std::string encoding = DeclaredEncoding(content);
  const bool cp1250 = encoding == "windows-1250" || encoding == "cp1250";
  pugi::xml_encoding parseAs = pugi::encoding_utf8;
  if (encoding == "iso-8859-1" || encoding == "latin1") {
    parseAs = pugi::encoding_latin1;
  } else if (!cp1250 && !encoding.empty() && encoding != "utf-8" && encoding != "utf8") {
    Fail("Plik " + name + " nie jest poprawnym dokumentem XML: nieobsługiwane kodowanie " + encoding);
  }

  // A document type is skipped, so no entity it defines is expanded.
  pugi::xml_document doc;
  const pugi::xml_parse_result parsed = doc.load_buffer_inplace(
      content.data(), content.size(), pugi::parse_default | pugi::parse_declaration, parseAs);
  if (!parsed) {
    Fail("Plik " + name + " nie jest poprawnym dokumentem XML: " + parsed.description() + " (bajt " +
         std::to_string(parsed.offset) + ")");
  }
  // One root element, and nothing but markup around it.
  int roots = 0;
  for (const pugi::xml_node& top : doc.children()) {
    if (top.type() == pugi::node_element) ++roots;
    if (top.type() == pugi::node_pcdata || top.type() == pugi::node_cdata)
      Fail("Plik " + name + " nie jest poprawnym dokumentem XML: tekst poza elementem głównym");
  }
  if (roots != 1) Fail("Plik " + name + " nie jest poprawnym dokumentem XML: oczekiwano jednego elementu głównego");

  const pugi::xml_node root = doc.document_element();
  const std::string rootName = root.name();
  const std::size_t colon = rootName.find(':');
  const std::string prefix = colon == std::string::npos ? std::string() : rootName.substr(0, colon + 1);
  const std::string binding = prefix.empty() ? "xmlns" : "xmlns:" + prefix.substr(0, prefix.size() - 1);
  if (rootName != prefix + "ROOT" || std::string(root.attribute(binding.c_str()).value()) != kDocumentNamespace)
    Fail("Plik " + name + " nie jest dokumentem Optimy: oczekiwano elementu ROOT w przestrzeni nazw " +
         kDocumentNamespace);
  // Element names with the root's prefix; kept as named strings, since the
  // parser's child ranges hold on to the name they were given.
  const std::string kDokument = prefix + "DOKUMENT", kNaglowek = prefix + "NAGLOWEK",
                    kNumer = prefix + "NUMER_PELNY", kPlatnik = prefix + "PLATNIK", kKod = prefix + "KOD",
                    kPozycje = prefix + "POZYCJE", kPozycja = prefix + "POZYCJA", kTowar = prefix + "TOWAR";

  std::vector<ImportedDocument> documents;
  for (const pugi::xml_node& d : root.children(kDokument.c_str())) {
    ImportedDocument document;
    const pugi::xml_node header = d.child(kNaglowek.c_str());
    if (const pugi::xml_node number = header.child(kNumer.c_str())) document.number = ElementText(number, cp1250);
    const pugi::xml_node payerCode = header.child(kPlatnik.c_str()).child(kKod.c_str());
    if (!payerCode) Fail("Plik " + name + ": dokument bez kodu płatnika (NAGLOWEK/PLATNIK/KOD)");
    document.payer = ElementText(payerCode, cp1250);
    for (const pugi::xml_node& item : d.child(kPozycje.c_str()).children(kPozycja.c_str())) {
      const pugi::xml_node code = item.child(kTowar.c_str()).child(kKod.c_str());
      if (!code) Fail("Plik " + name + ": pozycja dokumentu bez kodu towaru (TOWAR/KOD)");
      document.products.push_back(ElementText(code, cp1250));
    }
    documents.push_back(std::move(document));
  }
  if (documents.empty()) Fail("Plik " + name + " nie zawiera dokumentu (ROOT/DOKUMENT)");
  return documents;
}

}  // namespace trelvex::erp_standin
