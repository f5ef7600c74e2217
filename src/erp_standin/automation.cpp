// The typed objects of the stand-in: automation, application, login, session
// and import.
#include <algorithm>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <utility>

#include "common/encoding.h"
#include "erp_standin/business_objects.h"
#include "erp_standin/document_reader.h"
#include "erp_standin/fail_names.h"
#include "erp_standin/standin.h"
#include "erp_standin/support.h"

namespace trelvex::erp_standin {

namespace {

namespace fs = std::filesystem;
namespace fail = optima::fail;

// Reads a filter of the form column='value', a doubled quote inside standing
// for one; blanks may surround the column and the equals sign.
std::optional<std::pair<std::string, std::string>> ParseFilter(std::string_view filter) {
  // The first '=' splits the filter, so a column name can never contain one. For example " Kod =
  // 'A''B' " gives column Kod and value A'B, while Kod='A' x is refused because text follows the
  // closing quote.
  const std::size_t eq = filter.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view column = filter.substr(0, eq);
  while (!column.empty() && column.front() == ' ') column.remove_prefix(1);
  while (!column.empty() && column.back() == ' ') column.remove_suffix(1);
  if (column.empty()) return std::nullopt;
  std::size_t pos = eq + 1;
  while (pos < filter.size() && filter[pos] == ' ') ++pos;
  if (pos >= filter.size() || filter[pos] != '\'') return std::nullopt;
  ++pos;
  std::string value;
  for (;;) {
    if (pos >= filter.size()) return std::nullopt;  // no closing quote
    if (filter[pos] == '\'') {
      // Two quotes in a row stand for one quote inside the value; a single quote ends the value.
      if (pos + 1 < filter.size() && filter[pos + 1] == '\'') {
        value += '\'';
        pos += 2;
        continue;
      }
      ++pos;
      break;
    }
    value += filter[pos++];
  }
  while (pos < filter.size() && filter[pos] == ' ') ++pos;
  if (pos != filter.size()) return std::nullopt;
  return std::make_pair(std::string(column), std::move(value));
}

// The prog id must match exactly, case included, for one of kAllKinds; an unknown id gives
// nullopt, which OpenObject turns into an error.
std::optional<Kind> KindOf(const std::string& progId) {
  for (const Kind kind : kAllKinds) {
    if (progId == InfoOf(kind).progId) return kind;
  }
  return std::nullopt;
}

// The session owns its SessionCore, and the collections and records it opens hold it only weakly.
// Changes can therefore be queued only while this session object lives, and Save commits whatever
// they queued.
class Session : public optima::ISession {
 public:
  explicit Session(std::shared_ptr<LoginState> login)
      : core_(std::make_shared<SessionCore>(SessionCore{std::move(login), {}})) {}

  std::shared_ptr<optima::IDispatchObject> OpenObject(const std::string& progId,
                                                      const std::string& filter) override {
    DirState& dir = *core_->login->dir;
    dir.Journal("OpenObject", {progId, filter});
    // The journal line and the failure check named after the prog id come before the login check,
    // so both happen even on a closed application or an unknown prog id.
    dir.CheckFail(fail::OpenObject(progId));
    RequireActive(*core_->login);
    const std::optional<Kind> kind = KindOf(progId);
    if (!kind) Fail("Nie można utworzyć obiektu " + Cp1250ToUtf8(progId));
    const KindInfo& info = InfoOf(*kind);

    // A filter that is empty or all blanks opens the kind's collection, which is used to add
    // records. Any other filter must name the kind's own column, compared without case.
    if (filter.find_first_not_of(' ') == std::string::npos) return OpenCollection(*kind, core_);
    const auto parsed = ParseFilter(filter);
    if (!parsed || !EqualsNoCase(parsed->first, info.column))
      Fail("Nieprawidłowy filtr " + Cp1250ToUtf8(filter) + " dla obiektu " + info.progId + " (oczekiwano " +
           info.column + "='...')");
    // The filter arrives in the code page and is converted to UTF-8 before the look-up, the same
    // text that becomes the record's code in OpenRecord.
    const std::string code = Cp1250ToUtf8(parsed->second);
    const Json* found = dir.Find(*kind, code);
    if (!found) Fail("Nie znaleziono " + std::string(info.what) + " spełniającego warunek " + Cp1250ToUtf8(filter));
    return OpenRecord(*kind, *found, code, core_);
  }

  void Save() override {
    DirState& dir = *core_->login->dir;
    dir.Journal("Save", {});
    // The directory state is refreshed before the commit, so the queued records are stored over
    // the latest state rather than the one read when the application was created.
    dir.Refresh();
    dir.CheckFail(fail::kSave);
    RequireActive(*core_->login);
    SavePending(*core_);
  }

 private:
  std::shared_ptr<SessionCore> core_;
};

// A login shares one LoginState with every session it makes, and each Session call checks that the
// application is still open.
class Login : public optima::ILogin {
 public:
  explicit Login(std::shared_ptr<LoginState> state) : state_(std::move(state)) {}

  std::unique_ptr<optima::ISession> Session() override {
    state_->dir->Journal("Session", {});
    state_->dir->CheckFail(fail::kSession);
    RequireActive(*state_);
    // The class keyword is needed because the member function Session hides the class of that name
    // inside Login.
    return std::make_unique<class Session>(state_);
  }

  const std::shared_ptr<LoginState>& State() const { return state_; }

 private:
  std::shared_ptr<LoginState> state_;
};

class Handle : public optima::IHandle {};

// Each application gets its own AppState, which every login made from it shares. Closing or
// destroying the application therefore makes all of those logins inactive.
class Application : public optima::IApplication {
 public:
  explicit Application(std::shared_ptr<DirState> dir) : dir_(std::move(dir)), app_(std::make_shared<AppState>()) {}
  // Releasing the application ends its logins, closed or not.
  ~Application() override { app_->closed = true; }

  std::weak_ptr<const AppState> State() const { return app_; }

  // The two numbers are only journaled. Nothing is opened, and the handle returned carries no
  // state.
  std::unique_ptr<optima::IHandle> Open(std::int32_t a, std::int32_t b) override {
    dir_->Journal("Open", {std::to_string(a), std::to_string(b)});
    dir_->CheckFail(fail::kOpen);
    return std::make_unique<Handle>();
  }

  std::unique_ptr<optima::ILogin> Login(const std::string& login, const std::string& password,
                                        const std::string& server, const optima::LoginFlags&) override {
    dir_->Journal("Login", {login, password, server});
    dir_->CheckFail(fail::kLogin);
    if (app_->closed) Fail("Aplikacja została zamknięta");
    if (!dir_->OperatorAccepted(login, password, server))
      Fail("Logowanie nie powiodło się: nieprawidłowy operator, hasło lub serwer");
    // The class keyword is needed because the member function Login hides the class of that name
    // here.
    return std::make_unique<class Login>(std::make_shared<LoginState>(LoginState{dir_, app_}));
  }

  void Close() override {
    dir_->Journal("Close", {});
    dir_->CheckFail(fail::kClose);
    // The application object stays usable: later Login calls refuse, and sessions raise through
    // RequireActive on their next checked call.
    app_->closed = true;
  }

 private:
  std::shared_ptr<DirState> dir_;
  std::shared_ptr<AppState> app_;
};

// Login must be called before ImportFromFile. The login's directory, used for look-ups and
// appends, may differ from the directory the import was created in.
class Import : public optima::IImport {
 public:
  explicit Import(std::shared_ptr<DirState> dir) : dir_(std::move(dir)) {}

  void Login(optima::ILogin& login) override {
    dir_->Journal("ImportLogin", {});
    dir_->CheckFail(fail::kImportLogin);
    // Only a Login made by this module carries a LoginState; any other ILogin implementation is
    // refused.
    const auto* ours = dynamic_cast<const class Login*>(&login);
    if (!ours) Fail("Nieprawidłowy obiekt logowania");
    RequireActive(*ours->State());
    login_ = ours->State();
  }

  void ImportFromFile(const std::string& path, std::int32_t) override {
    dir_->Journal("Import", {path});
    dir_->CheckFail(fail::kImportFromFile);
    // The login is checked again here, since its application may have been closed after
    // Import::Login.
    if (!login_ || !login_->Active()) Fail("Import wymaga zalogowania (brak wywołania Login importu)");
    DirState& erp = *login_->dir;
    // The import's own directory is not re-read here (see Current). Only a login from another
    // directory has its state refreshed before the look-ups.
    if (&erp != dir_.get()) erp.Refresh();

    std::error_code ec;
    // The absolute path is recorded in each document's line; if it cannot be made absolute, the
    // path is used as given.
    fs::path file = fs::absolute(PathFromText(path), ec);
    if (ec) file = PathFromText(path);
    const std::vector<ImportedDocument> documents = ReadDocumentFile(file);

    std::string lines;
    // Every document is checked before anything is appended. One unknown customer or product
    // therefore refuses the whole file, and no line is written.
    for (const ImportedDocument& doc : documents) {
      if (!erp.Find(Kind::Customer, doc.payer))
        Fail("Nie znaleziono kontrahenta o kodzie " + doc.payer + " (płatnik dokumentu " + doc.number + ")");
      for (const std::string& product : doc.products) {
        if (!erp.Find(Kind::Product, product))
          Fail("Nie znaleziono towaru o kodzie " + product + " (dokument " + doc.number + ")");
      }
      Json line = Json::object();
      line["file"] = PathUtf8(file);
      line["NUMER_PELNY"] = doc.number;
      line["PLATNIK"] = doc.payer;
      line["TOWARY"] = doc.products;
      // Compact output keeps non-ASCII text as UTF-8, and the replace handler substitutes invalid
      // UTF-8 instead of raising.
      lines += line.dump(-1, ' ', false, Json::error_handler_t::replace);
      lines += '\n';
    }
    erp.AppendDocuments(lines);
  }

 private:
  std::shared_ptr<DirState> dir_;
  std::shared_ptr<LoginState> login_;
};

// One DirState is kept per working directory for the life of this object, so all applications
// created in a directory share one state.
class Automation : public optima::IAutomation {
 public:
  std::unique_ptr<optima::IApplication> CreateApplication() override {
    const std::shared_ptr<DirState> dir = Current();
    dir->RecheckFiles();
    dir->Journal("CreateApplication", {});
    dir->CheckFail(fail::kCreateApplication);
    auto application = std::make_unique<Application>(dir);
    // The weak openApp_ plus the closed flag, which is set on Close and on destruction, let
    // CreateImport tell whether this application is still open.
    openDir_ = dir;
    openApp_ = application->State();
    return application;
  }

  // The import works in the directory of the application that is open (an
  // order's import comes while its application is open), as read when that
  // was created; with none open, in the current directory.
  std::unique_ptr<optima::IImport> CreateImport() override {
    const std::shared_ptr<const AppState> open = openApp_.lock();
    // For example, with an application created in directory A still open and the process now in B,
    // the import goes to A. Once that application is closed, it goes to B, refreshed.
    const std::shared_ptr<DirState> dir = open && !open->closed ? openDir_ : Current();
    dir->Journal("CreateImport", {});
    dir->CheckFail(fail::kCreateImport);
    return std::make_unique<Import>(dir);
  }

 private:
  // The state of the current directory, read again if its file changed. The
  // state is checked once per order (at create application) and again at
  // session save, not at every look-up nor at the order's import.
  std::shared_ptr<DirState> Current() {
    std::error_code ec;
    fs::path dir = fs::current_path(ec);
    if (ec) Fail("Nie można ustalić bieżącego katalogu: " + ec.message());
    // operator[] inserts an empty pointer for a directory not seen before, and the next line fills
    // it, so each directory's state is created once.
    std::shared_ptr<DirState>& state = dirs_[dir.native()];
    if (!state) state = std::make_shared<DirState>(dir);
    state->Refresh();
    return state;
  }

  std::unordered_map<fs::path::string_type, std::shared_ptr<DirState>> dirs_;
  // The directory of the last application created, while it is open.
  std::shared_ptr<DirState> openDir_;
  std::weak_ptr<const AppState> openApp_;
};

}  // namespace

// Each call makes an independent automation with its own map of directory states.
std::unique_ptr<optima::IAutomation> CreateOptimaStandIn() { return std::make_unique<Automation>(); }

}  // namespace trelvex::erp_standin
