// The floor of an export run: for every queued request of one configuration,
// the work the export worker cannot do without, and nothing around it. Per
// request and per order it makes the worker's database statements and
// commits, the worker's calls of the ERP (the same stand-in library, so the
// same journal lines, state reads, document reads and documents lines), the
// worker's document files and the worker's writes of its record of the order
// in flight (the worker's own class). The benchmark times this program
// against the worker on the same data and checks that both leave the same
// files.
//
//   trelvex_floor <database file> <configuration id>
//
// Every order is taken as exportable and every customer and product as known
// to the ERP (the benchmark's data is made so); anything else ends the run
// with an error. Each order gets the worker's steps: record, item status 1,
// lock (recorded before its commit), state under the lock, lines, the ERP's
// open, log-in and look-ups, the document, import (recorded before and after),
// the ERP's close, acceptance with the lock's release, item status 2 and the
// operator's message.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "common/datetime.h"
#include "common/encoding.h"
#include "common/error.h"
#include "common/text.h"
#include "common/texts.h"
#include "db/database.h"
#include "db/fields.h"
#include "erp_standin/standin.h"
#include "export/dokument_xml.h"
#include "export/eksporter.h"
#include "export/optima.h"
#include "export/order_export.h"
#include "export/rejestracja.h"
#include "platform/posix/process.h"
#include "session/codes.h"
#include "session/dm.h"
#include "session/record.h"
#include "session/ledger.h"
#include "session/statements.h"

namespace {

using trelvex::Format;
using trelvex::RecordPhase;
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

// The ERP's application open and its arguments, as the worker passes them.
constexpr std::int32_t kOpenMode = 513;
constexpr std::int32_t kOpenTimeout = 10000;

struct Konf {
  std::int32_t opcje = 0;
  std::string katalog, sciezka, login, haslo, serwer;
  std::string ledgerFolder;  // REJESTR_FOLDER, or empty
};

struct Floor {
  Floor(const trelvex::ISystem& system, trelvex::db::Database& db, std::filesystem::path journalDir)
      : system(system), main(db), locks(db), queueT(db), zamT(db),
        headStatus(main, trelvex::kEkspHeadUSql), itemStatus(main, trelvex::kEkspDetailUSql),
        headClaim(main, trelvex::kEkspHeadClaimSql), itemClaim(main, trelvex::kEkspDetailClaimSql),
        mark(main, trelvex::kMarkRequestSql), message(main, kMessageSql), lock(locks, kLockSql),
        release(locks, trelvex::kUsunBlokadeSql), orderState(locks, trelvex::kZamStanSql),
        zamUpdate(locks, trelvex::kZamHeadUpdateSql), alive(locks, trelvex::kAliveSql),
        journalDir(std::move(journalDir)),
        erp(trelvex::erp_standin::CreateOptimaStandIn()) {}

  const trelvex::ISystem& system;
  Transaction main, locks, queueT, zamT;
  Query headStatus, itemStatus, headClaim, itemClaim, mark, message, lock, release, orderState, zamUpdate, alive;
  // The worker's order module is new for every request, with statements of
  // its own; the floor prepares these two per request as well.
  std::unique_ptr<Query> zamHeadQ, zamDetailQ;
  Konf konf;
  std::filesystem::path journalDir;
  std::string databaseKey;
  std::unique_ptr<trelvex::optima::IAutomation> erp;

  // --- the worker's record of the order in flight ---------------------------
  //
  // The worker's own class, taken (locked) and written where the worker takes
  // and writes it: taken and written before the request's claim, written
  // before the item's claim, before the lock's commit, before and after the
  // import, each write synced; removed with the request's final status.
  std::unique_ptr<trelvex::RequestRecord> record;

  void OpenRecord(std::int32_t requestId) {
    record = trelvex::RequestRecord::Take(system, journalDir, databaseKey, requestId);
    if (!record) throw trelvex::Exception("the record of request " + std::to_string(requestId) + " is held");
    Record(0, 0, -1, RecordPhase::Started);
  }
  void Record(std::int32_t item, std::int32_t order, std::int32_t lockId, RecordPhase phase) {
    record->Write({item, order, lockId, phase}, true);
  }

  // --- the session's short writes, each committed at once -----------------

  void HeadStatus(std::int32_t id, std::int32_t status, const std::string& info, std::string log) {
    main.Start();
    headStatus.SetInteger("ID", id);
    headStatus.SetInteger("STATUS", status);
    headStatus.SetText("STATUSINFO", info.substr(0, 255));
    headStatus.SetText("LOG", std::move(log));
    headStatus.ExecSQL();
    headStatus.SetNull("LOG");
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

  // --- one order --------------------------------------------------------------

  // An order's lock and its state as read under it: the acceptance's
  // condition and date.
  struct Locked {
    std::int32_t lockId = -1;
    std::int32_t arc = 0, usuniety = 0, status = 0, stan = 0;
    trelvex::TDateTime accepted = 0;
  };

  // The lock and the order's state read under it, recorded before the lock
  // is committed.
  Locked Lock(std::int32_t itemId, std::int32_t orderId) {
    locks.Start();
    lock.SetInteger("ATYPOBIEKTU", trelvex::kOrderTable);
    lock.SetInteger("AIDOBIEKTU", orderId);
    lock.SetInteger("AIDSESJI", -1);
    lock.ExecSQL();
    const std::int32_t id = trelvex::db::Int(lock, "OIDBLOKADY");
    lock.Close();
    if (id == -1) throw trelvex::Exception("order " + std::to_string(orderId) + " is locked");
    orderState.Close();
    orderState.SetInteger("ID", orderId);
    orderState.Open();
    if (orderState.Eof()) throw trelvex::Exception("order " + std::to_string(orderId) + " is missing");
    const Locked locked{id, trelvex::db::Int(orderState, "ARC"), trelvex::db::Int(orderState, "USUNIETY"),
                        trelvex::db::Int(orderState, "STATUS"), trelvex::db::Int(orderState, "STAN"),
                        trelvex::db::Date(orderState, "DATAAKCEPTACJI")};
    orderState.Close();
    Record(itemId, orderId, id, RecordPhase::Locked);
    locks.Commit();
    return locked;
  }

  // The acceptance and the release made ready before the import, in a lock
  // transaction that waits for held rows, as the worker's.
  void PrepareAcceptance(std::int32_t orderId, const Locked& locked) {
    locks.Start(trelvex::TDM::kRowWaitSeconds);
    zamUpdate.Close();
    zamUpdate.SetInteger("ID", orderId);
    zamUpdate.SetInteger("WAS_STATUS", locked.status);
    zamUpdate.SetInteger("WAS_STAN", locked.stan);
    zamUpdate.SetInteger("WAS_ARC", locked.arc);
    zamUpdate.SetInteger("WAS_USUNIETY", locked.usuniety);
    zamUpdate.SetInteger("STATUS", 1);
    zamUpdate.SetInteger("STAN", 1);
    zamUpdate.SetDateTime("DATAAKCEPTACJI", locked.status != 0 ? locked.accepted : trelvex::Today());
    zamUpdate.ExecSQL();
    if (zamUpdate.RowsAffected() != 1) throw trelvex::Exception("order " + std::to_string(orderId) + " moved");
    const std::int32_t lockId = locked.lockId;
    release.SetInteger("ID", lockId);
    release.ExecSQL();
    if (release.RowsAffected() != 1) throw trelvex::Exception("lock " + std::to_string(lockId) + " is gone");
  }

  // The ERP's part of one order, call for call as the worker makes it with
  // customers and products registered when missing and all of them known:
  // open, log in, session, the acceptance made ready, the customer's and
  // every line's product's look-up, the document, the import (its
  // attachment proven alive, recorded and written to the ledger before and
  // after) and the close. Leaves the lines query past its last row.
  void Erp(std::int32_t itemId, std::int32_t orderId, const Locked& locked) {
    const std::int32_t lockId = locked.lockId;
    const Query& head = *zamHeadQ;
    trelvex::OrderExport ox;
    ox.application = erp->CreateApplication();
    ox.opened = ox.application->Open(kOpenMode, kOpenTimeout);
    ox.login = ox.application->Login(konf.login, konf.haslo, konf.serwer, trelvex::optima::DefaultLoginFlags());
    ox.session = ox.login->Session();
    PrepareAcceptance(orderId, locked);
    ox.objects.customer = ox.session->OpenObject(
        "CDN.Kontrahenci", trelvex::OptimaFilter("Knt_Kod", trelvex::db::Text(head, "SKROTNAZWY")));
    for (zamDetailQ->First(); !zamDetailQ->Eof(); zamDetailQ->Next()) {
      ox.objects.product = ox.session->OpenObject(
          "CDN.Towary", trelvex::OptimaFilter("Twr_Kod", trelvex::db::Text(*zamDetailQ, "SKROTNAZWY")));
    }
    trelvex::WriteDocumentXml(trelvex::ReadDocumentHeader(head), *zamDetailQ, konf.katalog, '/', ox);
    ox.import = erp->CreateImport();
    ox.import->Login(*ox.login);
    Prove();
    Record(itemId, orderId, lockId, RecordPhase::Importing);
    const trelvex::LedgerEntry sent = Sent(requestId_, orderId);
    if (!ledger->BeginImport(sent).began) throw trelvex::Exception("order " + std::to_string(orderId) + " sent before");
    record->ProveHeld();
    ox.import->ImportFromFile(ox.xmlPath, 0);
    ledger->CompleteImport(sent);
    Record(itemId, orderId, lockId, RecordPhase::Imported);
    // Session and login go before the application's close, as in the worker.
    ox.session.reset();
    ox.login.reset();
    ox.application->Close();
  }


  // One order; returns the item's message.
  std::string Order(std::int32_t itemId, std::int32_t orderId, std::int32_t addressee) {
    Record(itemId, orderId, -1, RecordPhase::Claiming);
    ClaimItem(itemId);
    const Locked locked = Lock(itemId, orderId);
    zamDetailQ->Close();
    zamDetailQ->SetInteger("IDHEAD", orderId);
    zamDetailQ->Open();
    Erp(itemId, orderId, locked);
    zamDetailQ->Close();
    locks.Commit();  // the acceptance and the release, after the import

    const std::string numerStr = trelvex::db::Text(*zamHeadQ, "NUMERSTR");
    const std::string customer = trelvex::db::Text(*zamHeadQ, "SKROTNAZWY");
    const std::string text = Format(TextId::OrderExported, numerStr, customer);
    ItemStatus(itemId, trelvex::Code(trelvex::ItemStatus::Exported), text);
    if (trelvex::IsBitSet(2, konf.opcje)) {
      Message(addressee, orderId, Format(TextId::SubjectExported, numerStr, customer), text);
    }
    return text;
  }

  // --- one request --------------------------------------------------------------

  std::int32_t requestId_ = 0;

  std::int64_t Request(std::int32_t requestId) {
    requestId_ = requestId;
    OpenRecord(requestId);
    ClaimHead(requestId);
    zamHeadQ = std::make_unique<Query>(zamT, trelvex::kZamHeadSql);
    zamDetailQ = std::make_unique<Query>(zamT, trelvex::kZamDetailSql);
    zamT.Start();
    zamHeadQ->KeepColumns(trelvex::ZamHeadColumnsRead());
    zamHeadQ->SetInteger("IDEKSPHEAD", requestId);
    zamHeadQ->Open();
    zamHeadQ->First();
    const int total = zamHeadQ->RecordCount();
    if (total == 0) throw trelvex::Exception("request " + std::to_string(requestId) + " has no items");
    const std::string requestDate = trelvex::DateTimeToText(trelvex::db::Date(*zamHeadQ, "DATA"));
    const std::string requester = trelvex::db::Text(*zamHeadQ, "EKSPOPERATOR");
    std::string log;
    std::int64_t done = 0;
    for (; !zamHeadQ->Eof(); zamHeadQ->Next()) {
      const std::string text = Order(trelvex::db::Int(*zamHeadQ, "ID"), trelvex::db::Int(*zamHeadQ, "IDZAMHEAD"),
                                     trelvex::db::Int(*zamHeadQ, "EIDOPERATORA"));
      ++done;
      trelvex::AppendLogLine(log, std::to_string(done) + "/" + std::to_string(total) + " \"" +
                                      trelvex::db::Text(*zamHeadQ, "NUMERSTR") + "\" " + text);
      if (done == 1) trelvex::ReserveLog(log, total);
    }
    zamHeadQ->Close();
    zamT.Commit();
    const std::string summary = Format(TextId::RequestSummary, requestDate, requester,
                                       trelvex::Text(TextId::SummaryExported), done, total);
    HeadStatus(requestId, trelvex::Code(trelvex::RequestStatus::Exported), summary, std::move(log));
    record->Remove();
    record.reset();
    zamHeadQ.reset();
    zamDetailQ.reset();
    return done;
  }

  // The database's key in the record's file name, read once per run.
  void ReadDatabaseKey() {
    main.Start();
    Query q(main, trelvex::kDbKeySql);
    q.Open();
    databaseKey = trelvex::DatabaseKey(trelvex::db::Text(q, "MON$DATABASE_NAME"),
                                       trelvex::db::Text(q, "MON$CREATION_DATE"));
    q.Close();
    main.Commit();
  }

  void ReadKonf(std::int32_t id) {
    main.Start();
    Query q(main, trelvex::kEkspKonfSql);
    q.SetInteger("ID", id);
    q.Open();
    if (q.Eof()) throw trelvex::Exception("no configuration " + std::to_string(id));
    auto text = [&q](const char* name) { return trelvex::Trim(trelvex::db::Text(q, name)); };
    konf.opcje = trelvex::db::Int(q, "OPCJE");
    konf.katalog = text("KATALOG");
    konf.sciezka = text("SCIEZKA");
    konf.login = text("LOGIN");
    konf.haslo = text("HASLO");
    konf.serwer = text("SERWER");
    trelvex::TKonfEksport options;
    options.DODATKOWE = trelvex::SplitLines(text("DODATKOWE"));
    konf.ledgerFolder = trelvex::Trim(options.Option("REJESTR_FOLDER"));
    q.Close();
    main.Commit();
  }

  // One round trip in the lock transaction, which holds the acceptance: the
  // worker's proof, right before the import, that its attachment lives.
  void Prove() {
    alive.Close();
    alive.Open();
    alive.Close();
  }

  // --- the ledger of the documents the ERP received --------------------------
  //
  // The worker's own class, in the worker's folder, asked and written before
  // each import and written after it, each write synced.
  std::unique_ptr<trelvex::Ledger> ledger;
  std::string databaseLabel;

  void OpenLedger(const std::filesystem::path& programDir) {
    const std::filesystem::path dir =
        konf.ledgerFolder.empty() ? programDir / "Ledger" : trelvex::PathFromText(konf.ledgerFolder);
    ledger = trelvex::Ledger::Open(system, dir, trelvex::Ledger::kDefaultRetentionDays);
  }
  trelvex::LedgerEntry Sent(std::int32_t requestId, std::int32_t orderId) const {
    trelvex::LedgerEntry e;
    e.folder = konf.sciezka;
    e.orderNumber = trelvex::db::Text(*zamHeadQ, "NUMERSTR");
    e.number = trelvex::DocumentNumber(e.orderNumber);
    e.orderId = orderId;
    e.requestId = requestId;
    e.database = databaseLabel;
    return e;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: trelvex_floor <database file> <configuration id>\n");
    return 2;
  }
  try {
    const trelvex::posix::PosixSystem system;
    trelvex::db::Client(system);
    // The administrator's password, read as the worker reads it (an
    // attachment of the low-privileged user of its own), before the
    // administrator's attachment.
    trelvex::TPassDM pass(system);
    if (!pass.GetPassword("", argv[1])) throw trelvex::Exception(pass.LastError);
    trelvex::db::Database db;
    db.SetDatabaseName(argv[1]);
    db.SetParams({"user_name=sysdba", "password=" + pass.Password, "lc_ctype=WIN1250"});
    db.Connect();
    const std::int32_t konfId = std::atoi(argv[2]);
    std::int64_t orders = 0;
    {
      // The worker keeps its records beside the program, as the floor does.
      Floor f(system, db, system.ProgramFile().parent_path() / "Journal");
      f.ReadKonf(konfId);
      f.ReadDatabaseKey();
      f.databaseLabel = argv[1];
      f.OpenLedger(system.ProgramFile().parent_path());
      // The ERP's directory is the current one; the worker makes it so per
      // order, which costs nothing when it already is.
      system.SetCurrentDir(f.konf.sciezka);

      f.queueT.Start();
      Query queue(f.queueT, trelvex::kEkspHeadSql);
      queue.SetInteger("IDEKSPKONF", konfId);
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
  } catch (const trelvex::EFatal& e) {
    // A lost connection or a record that cannot be written.
    std::fprintf(stderr, "trelvex_floor: %s\n", e.Message().c_str());
    return 1;
  }
}
