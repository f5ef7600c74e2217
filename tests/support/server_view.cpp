#include "support/server_view.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "common/encoding.h"
#include "support/fb_server.h"

namespace trelvex::test {

ServerView::ServerView(std::string path) : path_(std::move(path)) {}
ServerView::~ServerView() = default;

db::Database& ServerView::Db() {
  if (!db_ || !db_->Connected()) {
    db_ = std::make_unique<db::Database>();
    db_->SetDatabaseName(FbServer::HostPrefix() + path_);
    db_->SetParams({"user_name=SYSDBA", std::string("password=") + FbServer::kSysdbaPassword, "lc_ctype=WIN1250"});
    db_->Connect();
  }
  return *db_;
}

void ServerView::Reset() { db_.reset(); }

void ServerView::Exec(const std::string& sql) {
  db::Transaction tr(Db());
  tr.Start();
  db::Query q(tr, sql);
  q.ExecSQL();
  tr.Commit();
}

void ServerView::Script(const std::string& text) {
  const std::filesystem::path dir = MakeTempDir("trelvex-script-");
  const std::filesystem::path script = dir / "script.sql", log = dir / "isql.log";
  std::ofstream(script, std::ios::binary) << text;
  const std::string cmd = "isql-fb -b -q -user SYSDBA -password '" + std::string(FbServer::kSysdbaPassword) + "' '" +
                          FbServer::HostPrefix() + path_ + "' -i '" + script.string() + "' >'" + log.string() +
                          "' 2>&1";
  const int rc = std::system(cmd.c_str());
  std::ifstream in(log, std::ios::binary);
  const std::string output((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (rc != 0) throw Exception("isql failed: " + output);
}

std::vector<std::vector<std::string>> ServerView::Rows(const std::string& sql) {
  db::Transaction tr(Db());
  tr.Start();
  db::Query q(tr, sql);
  q.Open();
  std::vector<std::vector<std::string>> rows;
  for (q.First(); !q.Eof(); q.Next()) {
    std::vector<std::string> row;
    for (int i = 0; i < q.FieldCount(); ++i) row.push_back(q.Field(i).AsString());
    rows.push_back(std::move(row));
  }
  q.Close();
  tr.Commit();
  return rows;
}

std::int64_t ServerView::Count(const std::string& sql) { return std::stoll(Rows(sql).at(0).at(0)); }

bool ServerView::WaitUntilGone(int pid, int seconds) {
  const std::string sql = "SELECT COUNT(*) FROM MON$ATTACHMENTS WHERE MON$REMOTE_PID = " + std::to_string(pid);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (Count(sql) > 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void ServerWorldTest::SetUp() {
  FbServerTest::SetUp();
  if (HasFatalFailure()) return;
  w.AddAdminPassword(FbServer::kSysdbaPassword);
  w.WriteErpState();
}

void ServerWorldTest::TearDown() { server_.Reset(); }

WorkerOptions ServerWorldTest::OnServer() {
  const std::filesystem::path file(w.Db().Path());
  WorkerOptions o;
  o.args = {"-DBHOST=" + FbServer::HostPrefix(), "-DBPATH=" + file.parent_path().string() + "/",
            "-DBFILE=" + file.filename().string(), "-ID=" + std::to_string(WorkerWorld::kKonfId), HandleSwitch()};
  o.timeout = std::chrono::seconds(120);
  return o;
}

void UseReadThenInsertLocks(ServerView& server) {
  server.Script(
      "SET SQL DIALECT 1;\n"
      "ALTER TABLE BLOKADY DROP CONSTRAINT UQ_BLOKADY_OBIEKT;\n"
      "SET TERM ^ ;\n"
      "ALTER PROCEDURE SP_ZALOZBLOKADE (ATYPOBIEKTU INTEGER, AIDOBIEKTU INTEGER, AIDSESJI INTEGER)\n"
      "RETURNS (OIDBLOKADY INTEGER, OIDSESJI INTEGER, OOPERATOR VARCHAR(60), ODATACZASBLOKADY DATE,\n"
      "  OOPIS VARCHAR(250))\n"
      "AS\n"
      "BEGIN\n"
      "  OIDBLOKADY = -1;\n"
      "  SELECT FIRST 1 B.IDSESJI, B.OPERATOR, B.DATACZASBLOKADY, B.OPIS FROM BLOKADY B\n"
      "    WHERE B.TYPOBIEKTU = :ATYPOBIEKTU AND B.IDOBIEKTU = :AIDOBIEKTU\n"
      "    INTO :OIDSESJI, :OOPERATOR, :ODATACZASBLOKADY, :OOPIS;\n"
      "  IF (ROW_COUNT > 0) THEN EXIT;\n"
      "  OIDBLOKADY = GEN_ID(GEN_BLOKADY, 1);\n"
      "  OIDSESJI = AIDSESJI;\n"
      "  OOPERATOR = CURRENT_USER;\n"
      "  ODATACZASBLOKADY = CURRENT_TIMESTAMP;\n"
      "  OOPIS = '';\n"
      "  INSERT INTO BLOKADY (IDBLOKADY, TYPOBIEKTU, IDOBIEKTU, IDSESJI, OPERATOR, DATACZASBLOKADY, OPIS)\n"
      "    VALUES (:OIDBLOKADY, :ATYPOBIEKTU, :AIDOBIEKTU, :OIDSESJI, :OOPERATOR, :ODATACZASBLOKADY, :OOPIS);\n"
      "END^\n"
      "SET TERM ; ^\n"
      "COMMIT;\n");
}

std::string LocksName(Locks locks) { return locks == Locks::UniqueKey ? "UniqueKey" : "ReadThenInsert"; }

void ExpectEveryOrderOnce(const WorkerWorld& w, ServerView& server, int orders, int uncertain) {
  std::map<std::int32_t, int> imported;
  for (std::int32_t id : w.Documents()) ++imported[id];
  for (const auto& [id, n] : imported) EXPECT_EQ(n, 1) << "order " << id << " imported " << n << " times";
  EXPECT_EQ(server.Count("SELECT COUNT(*) FROM EKSPHEAD WHERE STATUS < 2"), 0);
  EXPECT_EQ(server.Count("SELECT COUNT(*) FROM EKSPDETAIL WHERE STATUS < 2"), 0);
  const auto items = server.Rows(
      "SELECT ED.IDREKORDU, ED.STATUS, ZH.STATUS, ZH.STAN, ED.STATUSINFO FROM EKSPDETAIL ED "
      "JOIN ZAMHEAD ZH ON ZH.ID = ED.IDREKORDU");
  ASSERT_EQ(static_cast<int>(items.size()), orders);
  int unsure = 0;
  for (const auto& row : items) {
    const std::int32_t order = std::stoi(row[0]);
    const bool accepted = row[2] == "1" && row[3] == "1";
    if (row[1] == "2") {
      EXPECT_EQ(imported.count(order), 1u) << "order " << order << " at 2 but not in the ERP";
      EXPECT_TRUE(accepted) << "order " << order << " exported but not accepted";
    } else {
      ++unsure;
      EXPECT_EQ(row[1], "3") << "order " << order << ": " << Cp1250ToUtf8(row[4]);
      EXPECT_NE(Cp1250ToUtf8(row[4]).find("Sprawdź w Optimie"), std::string::npos) << Cp1250ToUtf8(row[4]);
      EXPECT_FALSE(accepted);
      // Kept from a second export until the operator has looked.
      EXPECT_EQ(server.Count("SELECT COUNT(*) FROM BLOKADY WHERE TYPOBIEKTU = 52 AND IDOBIEKTU = " + row[0]), 1)
          << "order " << order << " left unlocked";
    }
  }
  EXPECT_LE(unsure, uncertain);
  // No other lock is left behind.
  EXPECT_EQ(server.Count("SELECT COUNT(*) FROM BLOKADY"), unsure);
}

}  // namespace trelvex::test
