#include "common/error.h"

#include "common/text.h"

namespace trelvex {

namespace {

std::string Text(std::string_view context, const char* className, const std::string& message) {
  std::string text(context);
  text += ' ';
  text += className;
  text += " \"";
  text += message;
  text += '"';
  return Trim(text);
}

}  // namespace

std::string ExceptionMessage(const std::exception& e) {
  if (auto* own = dynamic_cast<const Exception*>(&e)) return own->Message();
  const char* text = e.what();
  return text ? std::string(text) : std::string();
}

std::string ExceptionMessage(const EFatal& e) { return e.Message(); }

std::string ExceptionText(std::string_view context, const std::exception& e) {
  auto* own = dynamic_cast<const Exception*>(&e);
  return Text(context, own ? own->ClassName() : "Exception", ExceptionMessage(e));
}

std::string ExceptionText(std::string_view context, const EFatal& e) {
  return Text(context, e.ClassName(), e.Message());
}

}  // namespace trelvex
