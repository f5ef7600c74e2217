// The database floor of an export run: for every queued request of one
// configuration, the statements and commits the export worker has to make,
// per request and per order, and the same document files, with nothing else
// around them. The benchmark times this program against the worker on the
// same data.
//
//   trelvex_floor <database file> <configuration id>
//
// Every order is taken as exportable (the benchmark's data is), so each gets
// the worker's commits: item status 1, lock, acceptance with the lock's
// release, item status 2 and the operator message.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>

#include "common/datetime.h"
#include "common/error.h"
#include "common/texts.h"
#include "db/database.h"
#include "db/fields.h"
#include "export/dokument_xml.h"
#include "export/eksporter.h"
#include "platform/posix/process.h"
#include "session/codes.h"
#include "session/statements.h"

namespace {

using trelvex::Format;
using trelvex::TextId;
using trelvex::db::Query;
using trelvex::db::Transaction;

// The queue's statements are the session's own (session/statements.h); the
// two procedure calls name their parameters in their declared order.
constexpr const char* kLockSql =
    "EXECUTE PROCEDURE SP_ZALOZBLOKADE :ATYPOBIEKTU, :AIDOBIEKTU, :AIDSESJI";
constexpr const char* kMessageSql =
    "EXECUTE PROCEDURE SP_DODAJWIADOMOSC :AIDOPERATORA, :AIDTYPU, :AIDADRESATA, :AIDGRUPY, "
    ":APRIORYTET, :ADATAAKTYWACJI, :AIDOBIEKTU, :ATEMAT, :ATRESC, :AIDTABELI, :AIDRODZAJU";

// --- the run ------------------------------------------------------------------

struct Floor {
  explicit Floor(trelvex::db::Database& db)
      : main(db), locks(db), queueT(db), zamT(db),
        headStatus(main, trelvex::kEkspHeadUSql), itemStatus(main, trelvex::kEkspDetailUSql),
        headClaim(main, trelvex::kEkspHeadClaimSql), itemClaim(main, trelvex::kEkspDetailClaimSql),
        mark(main, trelvex::kMarkRequestSql), message(main, kMessageSql), lock(locks, kLockSql),
        release(locks, trelvex::kUsunBlokadeSql), orderState(locks, trelvex::kZamStanSql) {}

  Transaction main, locks, queueT, zamT;
  Query headStatus, itemStatus, headClaim, itemClaim, mark, message, lock, release, orderState;
  // The worker's order module is new for every request, with statements of
  // its own; the floor prepares these three per request as well.
  std::unique_ptr<Query> zamHeadQ, zamDetailQ, zamUpdateQ;
  std::int32_t opcje = 0;
  std::string katalog;
  const trelvex::LineCodeMap lineCodes;  // every product is known under its own code

  void HeadStatus(std::int32_t id, std::int32_t status, const std::string& info, const std::string& log) {
    main.Start();
    headStatus.SetInteger("ID", id);
    headStatus.SetInteger("STATUS", status);
    headStatus.SetText("STATUSINFO", info.substr(0, 255));
    headStatus.SetText("LOG", log);
    headStatus.ExecSQL();
    main.Commit();
  }

  // The claims: status 1 only from 0, the request named on the attachment.
  void ClaimHead(std::int32_t id) {
    main.Start();
    mark.SetText("IDTEXT", std::to_string(id));
    mark.Open();
    mark.Close();
    headClaim.SetInteger("ID", id);
    headClaim.SetText("STATUSINFO", "");
    headClaim.SetText("LOG", "");
    headClaim.ExecSQL();
    if (headClaim.RowsAffected() != 1) throw trelvex::Exception("request " + std::to_string(id) + " is taken");
    main.Commit();
  }

  void ClaimItem(std::int32_t id) {
    main.Start();
    itemClaim.SetInteger("ID", id);
    itemClaim.ExecSQL();
    if (itemClaim.RowsAffected() != 1) throw trelvex::Exception("item " + std::to_string(id) + " is taken");
    main.Commit();
  }

  void ItemStatus(std::int32_t id, std::int32_t status, const std::string& info) {
    main.Start();
    itemStatus.SetInteger("ID", id);
    itemStatus.SetInteger("STATUS", status);
    itemStatus.SetText("STATUSINFO", info.substr(0, 255));
    itemStatus.SetText("NUMERDOK", "");
    itemStatus.ExecSQL();
    main.Commit();
  }

  void Message(std::int32_t addressee, std::int32_t object, const std::string& subject,
               const std::string& body) {
    main.Start();
    message.SetInteger("AIDOPERATORA", -1);
    message.SetInteger("AIDTYPU", 1);
    message.SetInteger("AIDADRESATA", addressee);
    message.SetInteger("AIDGRUPY", -1);
    message.SetInteger("APRIORYTET", 0);
    message.SetInteger("AIDOBIEKTU", object);
    message.SetDateTime("ADATAAKTYWACJI", trelvex::Now());
    message.SetText("ATEMAT", subject.substr(0, 250));
    message.SetText("ATRESC", body);
    message.SetInteger("AIDTABELI", trelvex::kOrderTable);
    message.SetInteger("AIDRODZAJU", 0);
    message.ExecSQL();
    main.Commit();
  }

  std::int32_t Lock(std::int32_t orderId) {
    locks.Start();
    lock.SetInteger("ATYPOBIEKTU", trelvex::kOrderTable);
    lock.SetInteger("AIDOBIEKTU", orderId);
    lock.SetInteger("AIDSESJI", -1);
    lock.ExecSQL();
    const std::int32_t id = trelvex::db::Int(lock, "OIDBLOKADY");
    lock.Close();
    locks.Commit();
    return id;
  }

  // The order's state read again under its lock; the lock transaction stays
  // open for the acceptance.
  void ReadState(std::int32_t orderId) {
    locks.Start();
    orderState.SetInteger("ID", orderId);
    orderState.Open();
    orderState.Close();
  }

  // The acceptance and the release, one commit.
  void AcceptAndRelease(std::int32_t orderId, std::int32_t lockId) {
    zamUpdateQ->SetInteger("ID", orderId);
    zamUpdateQ->SetInteger("STATUS", 1);
    zamUpdateQ->SetInteger("STAN", 1);
    zamUpdateQ->SetDateTime("DATAAKCEPTACJI", trelvex::db::Date(*zamHeadQ, "DATAAKCEPTACJI"));
    zamUpdateQ->ExecSQL();
    release.SetInteger("ID", lockId);
    release.ExecSQL();
    locks.Commit();
  }

  // One order: status 1, lock, lines, file, header update, release, status 2,
  // message. Returns the item's message.
  std::string Order(std::int32_t itemId, std::int32_t orderId, std::int32_t addressee) {
    ClaimItem(itemId);
    const std::int32_t lockId = Lock(orderId);
    if (lockId == -1) throw trelvex::Exception("order " + std::to_string(orderId) + " is locked");
    ReadState(orderId);
    zamDetailQ->Close();
    zamDetailQ->SetInteger("IDHEAD", orderId);
    zamDetailQ->Open();
    // The worker's own document writer: the floor adds no logic of its own.
    trelvex::DocumentXmlBuilder document;
    document.AddHeader(trelvex::ReadDocumentHeader(*zamHeadQ));
    for (zamDetailQ->First(); !zamDetailQ->Eof(); zamDetailQ->Next()) {
      document.AddLine(trelvex::ReadDocumentLine(*zamDetailQ), lineCodes);
    }
    trelvex::SaveTextFile(trelvex::DocumentXmlPath(katalog, orderId, '/'), document.Finish());
    zamDetailQ->Close();
    AcceptAndRelease(orderId, lockId);

    const std::string numerStr = trelvex::db::Text(*zamHeadQ, "NUMERSTR");
    const std::string customer = trelvex::db::Text(*zamHeadQ, "SKROTNAZWY");
    const std::string text = Format(TextId::OrderExported, numerStr, customer);
    ItemStatus(itemId, trelvex::Code(trelvex::ItemStatus::Exported), text);
    if (opcje & 4) {
      Message(addressee, orderId, Format(TextId::SubjectExported, numerStr, customer), text);
    }
    return text;
  }

  std::int64_t Request(std::int32_t requestId) {
    ClaimHead(requestId);
    zamHeadQ = std::make_unique<Query>(zamT, trelvex::kZamHeadSql);
    zamDetailQ = std::make_unique<Query>(zamT, trelvex::kZamDetailSql);
    zamUpdateQ = std::make_unique<Query>(locks, trelvex::kZamHeadUpdateSql);
    zamT.Start();
    zamHeadQ->Close();
    zamHeadQ->SetInteger("IDEKSPHEAD", requestId);
    zamHeadQ->Open();
    const int total = zamHeadQ->RecordCount();
    const std::string requester = zamHeadQ->Eof() ? std::string() : trelvex::db::Text(*zamHeadQ, "EKSPOPERATOR");
    std::string log;
    std::int64_t done = 0;
    for (zamHeadQ->First(); !zamHeadQ->Eof(); zamHeadQ->Next()) {
      const std::string text = Order(trelvex::db::Int(*zamHeadQ, "ID"), trelvex::db::Int(*zamHeadQ, "IDZAMHEAD"),
                                     trelvex::db::Int(*zamHeadQ, "EIDOPERATORA"));
      ++done;
      if (!log.empty()) log += "\r\n";
      log += std::to_string(done) + "/" + std::to_string(total) + " \"" + trelvex::db::Text(*zamHeadQ, "NUMERSTR") +
             "\" " + text;
    }
    zamHeadQ->Close();
    zamT.Commit();
    const std::string summary = Format(TextId::RequestSummary, trelvex::DateTimeToText(trelvex::Now()), requester,
                                       trelvex::Text(TextId::SummaryExported), done, total);
    HeadStatus(requestId, trelvex::Code(trelvex::RequestStatus::Exported), summary, log);
    return done;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trelvex_floor <database file> <configuration id>\n");
    return 2;
  }
  try {
    trelvex::db::Client(trelvex::posix::PosixSystem());
    trelvex::db::Database db;
    db.SetDatabaseName(argv[1]);
    db.SetParams({"user_name=sysdba", "password=masterkey", "lc_ctype=WIN1250"});
    db.Connect();
    std::int64_t orders = 0;
    {
      Floor f(db);
      f.main.Start();
      Query konf(f.main, trelvex::kEkspKonfSql);
      konf.SetInteger("ID", std::atoi(argv[2]));
      konf.Open();
      if (konf.Eof()) throw trelvex::Exception("no configuration " + std::string(argv[2]));
      f.opcje = trelvex::db::Int(konf, "OPCJE");
      f.katalog = trelvex::db::Text(konf, "KATALOG");
      konf.Close();
      f.main.Commit();

      f.queueT.Start();
      Query queue(f.queueT, trelvex::kEkspHeadSql);
      queue.SetInteger("IDEKSPKONF", std::atoi(argv[2]));
      queue.Open();
      for (queue.First(); !queue.Eof(); queue.Next()) {
        orders += f.Request(trelvex::db::Int(queue, "ID"));
      }
      queue.Close();
      f.queueT.Commit();
    }
    db.ForceClose();
    std::printf("%lld\n", static_cast<long long>(orders));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "trelvex_floor: %s\n", e.what());
    return 1;
  }
}
