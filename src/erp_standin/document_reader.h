#pragma once
// The document-import file as the ERP's import reads it: well-formed XML in
// the encoding it declares (UTF-8, Windows-1250 or ISO-8859-1), with the root
// ROOT in the namespace http://www.cdn.com.pl/optima/dokument. Elements count
// when they are in that namespace: the root's default namespace, or the
// root's own prefix bound to it. Only the predefined entities and character
// references are resolved; nothing outside the file is ever read.
#include <filesystem>
#include <string>
#include <vector>

namespace trelvex::erp_standin {

// What an import takes from one document of the file (texts in UTF-8).
struct ImportedDocument {
  std::string number;                 // NAGLOWEK/NUMER_PELNY
  std::string payer;                  // NAGLOWEK/PLATNIK/KOD
  std::vector<std::string> products;  // POZYCJE/POZYCJA/TOWAR/KOD, in order
};

// The documents of `file` (ROOT/DOKUMENT, at least one); raises with the
// ERP's text when the file cannot be read or is not such a file.
std::vector<ImportedDocument> ReadDocumentFile(const std::filesystem::path& file);

}  // namespace trelvex::erp_standin
