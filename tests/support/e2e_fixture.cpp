#include "support/e2e_fixture.h"

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

#include <gtest/gtest.h>

#include "common/encoding.h"
#include "common/error.h"

namespace trelvex::test {

namespace fs = std::filesystem;

std::string ReadWholeFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

void ExpectNotices(const std::vector<HostNotice>& records, const std::vector<ExpectedNotice>& expected) {
  EXPECT_EQ(records.size(), expected.size());
  for (std::size_t i = 0; i < records.size() && i < expected.size(); ++i) {
    SCOPED_TRACE("record " + std::to_string(i));
    const HostNotice& r = records[i];
    const ExpectedNotice& e = expected[i];
    EXPECT_EQ(r.Code, e.code);
    EXPECT_EQ(r.Value, e.value);
    EXPECT_EQ(r.TextLength, e.text.size());
    EXPECT_EQ(RecordText(r), e.text) << Cp1250ToUtf8(RecordText(r)) << " / " << Cp1250ToUtf8(e.text);
    const std::string raw = RecordRawText(r);
    EXPECT_EQ(raw.find_first_not_of('\0', r.TextLength), std::string::npos) << "bytes after the text are not zero";
  }
}

std::string MirrorLine(const HostNotice& record) {
  static const char* const kNames[] = {"", "", "START", "PRACUJE", "POST\xCA" "P", "LOG", "WARNING", "ERROR", "KONIEC"};
  const std::string name = record.Code >= 0 && record.Code <= 8 ? kNames[record.Code] : "";
  return name + "(" + std::to_string(record.Value) + ", \"" + RecordText(record) + "\")";
}

std::string StampedText(const std::string& line) {
  static const std::regex stamped(R"(\d\d\.\d\d\.\d{4} \d\d:\d\d:\d\d:\d{3} ([\s\S]*))");
  std::smatch m;
  return std::regex_match(line, m, stamped) ? m[1].str() : line;
}

WorkerWorld::WorkerWorld() {
  root_ = MakeTempDir("trelvex-e2e-");
  xmlDir_ = root_ / "xml";
  erpDir_ = root_ / "optima";
  fs::create_directories(xmlDir_);
  fs::create_directories(erpDir_);
  AddFixture();
}

WorkerWorld::~WorkerWorld() {
  std::error_code ec;
  fs::remove_all(root_, ec);
}

namespace {

fs::path FixtureFile(const std::string& name) { return fs::path(TRELVEX_SOURCE_DIR) / "demo-data" / name; }

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The statements of an isql script (UTF-8, `;` ends a statement, `--` starts
// a comment line), in Windows-1250 for the fixture's connection; SET and
// COMMIT are isql's business and are left out.
std::vector<std::string> ScriptStatements(const fs::path& file) {
  const std::string text = ReadWholeFile(file);
  if (text.empty()) throw Exception("fixture script missing: " + file.string());
  std::vector<std::string> statements;
  std::string current;
  bool quoted = false;
  for (const std::string& line : SplitLines(text)) {
    if (!quoted && line.find_first_not_of(' ') != std::string::npos &&
        line.compare(line.find_first_not_of(' '), 2, "--") == 0)
      continue;
    for (char c : line) {
      if (c == '\'') quoted = !quoted;
      if (c == ';' && !quoted) {
        const std::size_t first = current.find_first_not_of(" \n");
        if (first != std::string::npos) {
          current.erase(0, first);
          if (!current.starts_with("SET ") && current != "COMMIT") statements.push_back(Utf8ToCp1250(current));
        }
        current.clear();
      } else {
        current += c;
      }
    }
    current += '\n';
  }
  return statements;
}

}  // namespace

void WorkerWorld::AddFixture() {
  for (const std::string& sql : ScriptStatements(FixtureFile("fixture.sql"))) db_.Exec(sql);
  // A name that runs to the ERP's third name line.
  db_.Exec(Utf8ToCp1250(
      "UPDATE KONTRAHENT SET PELNANAZWA = 'Przedsiębiorstwo Handlowo-Usługowe \"Kowalski i Synowie\" Spółka Jawna "
      "w Krakowie, oddział Nowohucki' WHERE ID = 1"));
}

void WorkerWorld::AddKonf(std::int32_t opcje, const std::string& dodatkowe, const std::string& waznosc) {
  for (std::string sql : ScriptStatements(FixtureFile("fixture_konf.sql"))) {
    ReplaceAll(sql, "@ERPDIR@", TextFromPath(erpDir_));
    ReplaceAll(sql, "@XMLDIR@", TextFromPath(xmlDir_));
    db_.Exec(sql);
  }
  db_.Exec("UPDATE EKSPKONF SET OPCJE = " + std::to_string(opcje) + ", DODATKOWE = " + dodatkowe +
           ", WAZNOSC = " + waznosc + " WHERE ID = " + std::to_string(kKonfId));
}

void WorkerWorld::AddOrder(std::int32_t id, const std::string& numerstr, std::int32_t customer,
                           std::int32_t status, std::int32_t stan, const std::vector<std::int32_t>& products,
                           const std::string& dataAkceptacji) {
  const std::string sid = std::to_string(id);
  db_.Exec("INSERT INTO ZAMHEAD (ID, NUMER, NUMERSTR, STATUS, STAN, UWAGI, OPIS, IDMAGAZYNU, IDKATEGORII, ARC, "
           "USUNIETY, DATAWPISU, DATAPRZYJECIA, DATAAKCEPTACJI, IDKONTRAHENTA, IDOPERATORA, IDFORMYPLATNOSCI, "
           "TERMINPLATNOSCI, NETTO, VAT, RABAT, ILOSCPOZYCJI) VALUES (" +
           sid + ", " + sid + ", '" + numerstr + "', " + std::to_string(status) + ", " + std::to_string(stan) +
           ", 'Pilne', NULL, 3, 4, 0, 0, '2026-12-10 09:15:00', '2026-12-10 09:15:00', " + dataAkceptacji + ", " +
           std::to_string(customer) + ", " + std::to_string(kOperatorId) + ", 3, 14, " + std::to_string(20 * products.size()) + ", " +
           std::to_string(4.6 * static_cast<double>(products.size())) + ", 0, " + std::to_string(products.size()) +
           ")");
  int lp = 0;
  for (std::int32_t product : products) {
    ++lp;
    db_.Exec("INSERT INTO ZAMDETAIL (ID, IDHEAD, LP, IDTOWARU, NAZWA, ILOSC, CENANETTO, RABATPROC, IDVAT, "
             "MODYFIKATOR, IDJEDNOSTKI, ZAKUPNETTO, USUNIETY, ANULOWANY, ARC) VALUES (" +
             std::to_string(id * 10 + lp) + ", " + sid + ", " + std::to_string(lp) + ", " + std::to_string(product) +
             ", " + (product == 2 ? std::string("'Kabel <2m> & wtyk \"F\"'") : "'Towar " + std::to_string(product) + "'") +
             ", 2, 10.00, 0, 6, 'kolor czarny', 7, 6.00, 0, 0, 0)");
  }
}

std::string WorkerWorld::AddRequest(std::int32_t id, double ageDays, const std::vector<std::int32_t>& orders,
                                    std::optional<std::int32_t> declared) {
  CivilDateTime c = DecodeDateTime(Now() - ageDays);
  c.msec = 0;
  if (c.hour == 0 && c.minute == 0 && c.second == 0) c.second = 7;
  char data[32];
  std::snprintf(data, sizeof data, "%02d.%02d.%04d %02d:%02d:%02d", c.day, c.month, c.year, c.hour, c.minute,
                c.second);
  const std::string sid = std::to_string(id);
  db_.Exec("INSERT INTO EKSPHEAD (ID, IDEKSPKONF, DATA, STATUS, STATUSINFO, ILOSCPOZYCJI, IDOPERATORA) VALUES (" +
           sid + ", " + std::to_string(kKonfId) + ", '" + data + "', 0, '', " +
           std::to_string(declared.value_or(static_cast<std::int32_t>(orders.size()))) + ", " +
           std::to_string(kOperatorId) + ")");
  int k = 0;
  for (std::int32_t order : orders) {
    ++k;
    db_.Exec("INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (" + std::to_string(id * 10 + k) +
             ", " + sid + ", " + std::to_string(order) + ", 0)");
  }
  return data;
}

void WorkerWorld::AddAdminPassword(const std::string& password) {
  db_.Exec("INSERT INTO PARAMETRY (NAME, WARTSTRING, IDREPKOPIE) VALUES ('E_OOU_ICDFRK_SQOLQBGE', '" + password +
           "', GEN_ID(BAZA_NR, 0))");
}

std::string WorkerWorld::DefaultErpState(const std::string& fail, const std::string& delay) {
  // The fixture's state with the "fail" key added before its closing brace.
  std::string state = ReadWholeFile(FixtureFile("optima-sim.json"));
  const std::size_t close = state.rfind('}');
  if (close == std::string::npos) throw Exception("ERP stand-in state missing");
  std::size_t end = close;
  while (end > 0 && std::isspace(static_cast<unsigned char>(state[end - 1]))) --end;
  const std::string delayKey = delay.empty() ? "" : ",\n  \"delay\": " + delay;
  return state.substr(0, end) + ",\n  \"fail\": " + fail + delayKey + "\n}\n";
}

void WorkerWorld::WriteErpState(const std::string& fail, const std::string& delay) {
  std::ofstream(erpDir_ / "optima-sim.json", std::ios::binary | std::ios::trunc) << DefaultErpState(fail, delay);
}

std::vector<std::int32_t> WorkerWorld::Documents() const {
  std::vector<std::int32_t> ids;
  const std::string text = ErpFile("optima-sim-documents.jsonl");
  std::size_t at = 0;
  while ((at = text.find(".xml", at)) != std::string::npos) {
    std::size_t start = at;
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1]))) --start;
    ids.push_back(std::stoi(text.substr(start, at - start)));
    at += 4;
  }
  return ids;
}

WorkerResult WorkerWorld::Run(WorkerOptions options) {
  const fs::path file(db_.Path());
  std::vector<std::string> args{"-DBPATH=" + file.parent_path().string() + "/", "-DBFILE=" + file.filename().string(),
                                "-ID=" + std::to_string(kKonfId)};
  if (options.hostFd) args.push_back(HandleSwitch(*options.hostFd));
  args.insert(args.end(), options.args.begin(), options.args.end());
  options.args = std::move(args);
  db_.Close();
  WorkerResult result = RunWorker(options);
  db_.Reopen();
  return result;
}

std::string WorkerWorld::ErpFile(const std::string& name) const { return ReadWholeFile(erpDir_ / name); }

std::string WorkerWorld::XmlFile(std::int32_t orderId) const {
  return ReadWholeFile(xmlDir_ / (std::to_string(orderId) + ".xml"));
}

}  // namespace trelvex::test
