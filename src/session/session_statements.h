#pragma once
// The session's statements (private to the session's sources).
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "db/database.h"
#include "session/dm.h"

namespace trelvex {

// The session's statements, each created on first use and kept (prepared)
// for the rest of the session.
struct TDM::Statements {
  explicit Statements(TDM& dm) : dm_(dm) {}

  db::Query& EkspKonfQ();
  db::Query& EkspHeadQ();
  db::Query& EkspHeadUQ();
  db::Query& EkspDetailUQ();
  db::Query& SP_DODAJWIADOMOSC();
  db::Query& SP_ZALOZBLOKADE();
  db::Query& Q_USUNBLOKADE();
  db::Query& EkspHeadClaimUQ();
  db::Query& EkspDetailClaimUQ();
  db::Query& MarkRequestQ();
  // A statement of another module, by its text, bound to `tr`: the same
  // text gives the same prepared statement, wherever the text is kept.
  db::Query& Shared(db::Transaction& tr, const char* sql);

 private:
  static db::Query& Get(std::unique_ptr<db::Query>& slot, db::Transaction& tr, const char* sql);
  std::string ProcedureCall(db::Transaction& tr, const std::string& name);

  TDM& dm_;
  std::unique_ptr<db::Query> ekspKonfQ_, ekspHeadQ_, ekspHeadUQ_, ekspDetailUQ_;
  std::unique_ptr<db::Query> dodajWiadomosc_, zalozBlokade_, usunBlokade_;
  std::unique_ptr<db::Query> ekspHeadClaimUQ_, ekspDetailClaimUQ_, markRequestQ_;
  // By transaction, then by text (looked up without a copy of the text).
  std::map<const db::Transaction*, std::map<std::string, std::unique_ptr<db::Query>, std::less<>>> shared_;
};

}  // namespace trelvex
