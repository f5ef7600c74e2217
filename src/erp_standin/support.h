#pragma once
// Small helpers shared by the parts of the ERP stand-in.
#include <filesystem>
#include <string>
#include <string_view>

#include "export/optima.h"

namespace trelvex::erp_standin {

// Raises the ERP's failure; the text is composed in UTF-8 and handed over in
// Windows-1250 like every text crossing the interface.
[[noreturn]] void Fail(std::string_view utf8);

// A path as UTF-8 text, for messages and the documents file.
std::string PathUtf8(const std::filesystem::path& path);

// Member names are matched without regard to case, as late binding does.
bool EqualsNoCase(std::string_view a, std::string_view b);

// Appends `text` (Windows-1250) to a journal line in UTF-8, with carriage
// returns and line feeds as \r and \n and other control characters as \xHH,
// so that it stays one line.
void AppendEscaped(std::string& utf8, std::string_view text);

// A variant as journal text (Windows-1250): Empty, Null, Missing and Object
// stand for such variants.
std::string VariantText(const optima::Variant& value);

}  // namespace trelvex::erp_standin
