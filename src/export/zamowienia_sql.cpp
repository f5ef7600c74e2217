// Statement texts of the order data module. The retail database expects them
// exactly as they stand; the Polish wordings are written here in UTF-8 and
// reach the database as Windows-1250 bytes, converted by the compiler.
#include "common/cp1250.h"
#include "export/eksporter.h"

namespace trelvex {

namespace {

// The item query's columns and joins, the same for both of its texts below.
#define TRELVEX_ZAMHEAD_SELECT \
    "SELECT\n" \
    "  ED.ID,\n" \
    "  ED.IDREKORDU,\n" \
    "  EH.DATA,\n" \
    "  CASE WHEN\n" \
    "    (EK.WAZNOSC = 0) OR\n" \
    "    CURRENT_TIMESTAMP - EH.DATA < EK.WAZNOSC\n" \
    "  THEN 1 ELSE 0 END WAZNY,\n" \
    "  EH.IDOPERATORA EIDOPERATORA,\n" \
    "  OE.IMIE || ' ' || OE.NAZWISKO EKSPOPERATOR,\n" \
    "  ZH.ID IDZAMHEAD,\n" \
    "  ZH.NUMER,\n" \
    "  ZH.NUMERSTR,\n" \
    "  ZH.NUMEREXX,\n" \
    "  ZH.NUMEROBCY,\n" \
    "  ZH.STATUS,\n" \
    "  CASE ZH.STATUS\n" \
    "    WHEN 0 THEN 'OFERTA'\n" \
    "    WHEN 1 THEN 'ZAAKCEPTOWANE'\n" \
    "    WHEN 2 THEN 'ANULOWANE'\n" \
    "    WHEN 3 THEN 'WSTRZYMANE'\n" \
    "  END STATUSSTR,\n" \
    "  ZH.STAN,\n" \
    "  CASE ZH.STAN\n" \
    "    WHEN 0 THEN 'PRZYJĘTE'\n" \
    "    WHEN 1 THEN 'REALIZOWANE'\n" \
    "    WHEN 2 THEN 'DO ODBIORU'\n" \
    "    WHEN 3 THEN 'DO WYJAŚNIENIA'\n" \
    "    WHEN 4 THEN 'ZAMKNIĘTE'\n" \
    "  END STANSTR,\n" \
    "  ZH.UWAGI,\n" \
    "  ZH.OPIS,\n" \
    "  ZH.PRIORYTET,\n" \
    "  ZH.IDMAGAZYNU,\n" \
    "  S2.NAZWA MAGAZYN,\n" \
    "  S2.INFOSTRING KODMAGAZYN,\n" \
    "  ZH.IDKATEGORII,\n" \
    "  S3.NAZWA KATEGORIA,\n" \
    "  ZH.ARC,\n" \
    "  ZH.USUNIETY,\n" \
    "\n" \
    "  ZH.DATAWPISU,\n" \
    "  ZH.DATAPRZYJECIA,\n" \
    "  ZH.DATAWAZNOSCI,\n" \
    "  ZH.TERMINREALIZACJI,\n" \
    "  ZH.DATAAKCEPTACJI,\n" \
    "  ZH.DATAREALIZACJI,\n" \
    "  ZH.DATAANULACJI,\n" \
    "\n" \
    "  ZH.IDKONTRAHENTA,\n" \
    "  KH.SKROTNAZWY,\n" \
    "  KH.PROSTYNIP,\n" \
    "  KH.PELNANAZWA,\n" \
    "  KH.NIP,\n" \
    "  KH.REGON,\n" \
    "  KH.KODPOCZTOWY,\n" \
    "  KH.ADRES,\n" \
    "  KH.ADRESDOM,\n" \
    "  KH.ADRESMIESZKANIE,\n" \
    "  S4.NAZWA KONTRAHENT_MIASTO,\n" \
    "  S6.NAZWA KONTRAHENT_KRAJ,\n" \
    "\n" \
    "  ZH.IDODBIORCY,\n" \
    "  KO.KONTAKT,\n" \
    "  ZH.IDODBIORCYFPP,\n" \
    "  KHO.SKROTNAZWY ODBSKROTNAZWY,\n" \
    "  KHO.PROSTYNIP ODBPROSTYNIP,\n" \
    "  ZH.IDOPERATORA ZAMIDOPERATORA,\n" \
    "  OZ.IMIE || ' ' || OZ.NAZWISKO ZAMOPERATOR,\n" \
    "  OZ.EXXLOGIN,\n" \
    "  ZH.IDETAPU,\n" \
    "-- Spedycja\n" \
    "  ZH.IDTRANSPORTU,\n" \
    "  CASE ZH.IDTRANSPORTU\n" \
    "    WHEN 0 THEN 'ODBIÓR WŁASNY'\n" \
    "    WHEN 1 THEN 'NASZ TRANSPORT'\n" \
    "    WHEN 2 THEN 'FIRMA SPEDYCYJNA'\n" \
    "    WHEN 3 THEN 'INNY'\n" \
    "  END TRANSPORT,\n" \
    "  ZH.SPEDYCJAADRES,\n" \
    "  ZH.SPEDYCJAKODPOCZTOWY,\n" \
    "  ZH.IDSPEDYCJAMIASTO,\n" \
    "  S1.NAZWA MIASTO,\n" \
    "  ZH.SPEDYCJAUWAGI,\n" \
    "  ZH.IDSPEDYCJAPANSTWO,\n" \
    "  ZH.IDSPEDYCJAWOJEWODZTWO,\n" \
    "-- Płatności\n" \
    "  ZH.ZALICZKA,\n" \
    "  ZH.IDFORMYPLATNOSCI,\n" \
    "  CASE ZH.IDFORMYPLATNOSCI\n" \
    "    WHEN 0 THEN ''\n" \
    "    WHEN 1 THEN 'GOTÓWKA'\n" \
    "    WHEN 2 THEN 'CZEK'\n" \
    "    WHEN 3 THEN 'PRZELEW'\n" \
    "    WHEN 4 THEN 'KREDYT'\n" \
    "    WHEN 5 THEN 'INNE'\n" \
    "    WHEN 6 THEN 'KARTA'\n" \
    "    WHEN 7 THEN 'KOMPENSATA'\n" \
    "    WHEN 8 THEN 'PRZEDPŁATA'\n" \
    "  END FORMAPLATNOSCI,\n" \
    "  ZH.TERMINPLATNOSCI,\n" \
    "  ZH.CENARODZAJ,\n" \
    "  ZH.NETTO,\n" \
    "  ZH.VAT,\n" \
    "  ZH.RABAT,\n" \
    "  CASE WHEN ZH.NETTO = 0 THEN 0 ELSE ZH.RABAT / ZH.NETTO END RABATPROC,\n" \
    "  ZH.ZAKUPNETTO,\n" \
    "  ZH.ILOSCPOZYCJI,\n" \
    "  (SELECT COUNT(ZD.ID) FROM ZAMDETAIL ZD WHERE ZD.IDHEAD=ZH.ID) ILOSCPOZYCJI2,\n" \
    "  S5.NAZWA TYPKONTRAHENTA\n" \
    "FROM EKSPDETAIL ED\n" \
    "JOIN EKSPHEAD EH ON EH.ID = ED.IDEKSPHEAD\n" \
    "JOIN EKSPKONF EK ON EK.ID = EH.IDEKSPKONF\n" \
    "LEFT JOIN OPERATOR OE ON OE.ID = EH.IDOPERATORA\n" \
    "LEFT JOIN ZAMHEAD ZH ON ZH.ID = ED.IDREKORDU\n" \
    "LEFT JOIN OPERATOR OZ ON OZ.ID = ZH.IDOPERATORA\n" \
    "LEFT JOIN KONTRAHENT KH ON KH.ID = ZH.IDKONTRAHENTA\n" \
    "LEFT JOIN KONTAKTY KO ON KO.ID = ZH.IDODBIORCY\n" \
    "LEFT JOIN KONTRAHENT KHO ON KHO.ID = ZH.IDODBIORCYFPP\n" \
    "LEFT JOIN SLOWNIK S1 ON S1.ID = ZH.IDSPEDYCJAMIASTO\n" \
    "LEFT JOIN SLOWNIK S2 ON S2.ID = ZH.IDMAGAZYNU\n" \
    "LEFT JOIN SLOWNIK S3 ON S3.ID = ZH.IDKATEGORII\n" \
    "LEFT JOIN SLOWNIK S4 ON S4.ID = KH.IDMIASTO\n" \
    "LEFT JOIN SLOWNIK S5 ON S5.ID = KH.IDTYPKONTRAHENTA\n" \
    "LEFT JOIN SLOWNIK S6 ON S6.ID = KH.IDKRAJ\n"

// Every row of the item query belongs to the one request its parameter names
// (EH.ID = :IDEKSPHEAD), so EH.DATA is the same on every row and ordering by
// the item alone gives the rows in the same order as by the date and the
// item; it spares the server a sort of the whole wide join.

// The queued items of one request (ZamHeadQ).
constexpr auto kZamHead = cp1250::FromUtf8(TRELVEX_ZAMHEAD_SELECT
    "WHERE EH.ID = :IDEKSPHEAD\n"
    "  AND ED.STATUS = 0\n"
    "ORDER BY ED.ID");

// Every item of one request whatever its status: the walk of a request that
// an interrupted run left at 1.
constexpr auto kZamHeadAllItems = cp1250::FromUtf8(TRELVEX_ZAMHEAD_SELECT
    "WHERE EH.ID = :IDEKSPHEAD\n"
    "ORDER BY ED.ID");

#undef TRELVEX_ZAMHEAD_SELECT

}  // namespace

const char* const kZamHeadSql = kZamHead.bytes;
const char* const kZamHeadAllItemsSql = kZamHeadAllItems.bytes;

std::vector<std::string> ZamHeadColumnsRead() {
  return {
      // the request's walk
      "ID", "IDREKORDU", "DATA", "EIDOPERATORA", "EKSPOPERATOR", "IDZAMHEAD", "NUMERSTR", "SKROTNAZWY",
      // the order's checks
      "ARC", "USUNIETY", "STATUS", "STAN", "DATAAKCEPTACJI", "ILOSCPOZYCJI", "ILOSCPOZYCJI2",
      // the document
      "UWAGI", "OPIS", "KODMAGAZYN", "KATEGORIA", "DATAPRZYJECIA", "PROSTYNIP", "FORMAPLATNOSCI",
      "TERMINPLATNOSCI", "NETTO", "VAT", "RABAT", "RABATPROC",
      // the customer's registration
      "PELNANAZWA", "NIP", "KODPOCZTOWY", "ADRES", "ADRESDOM", "ADRESMIESZKANIE", "KONTRAHENT_MIASTO",
      "KONTRAHENT_KRAJ", "TYPKONTRAHENTA",
  };
}

const char* const kZamDetailSql =
    "SELECT\n"
    "  ZD.ID,\n"
    "  ZD.IDHEAD,\n"
    "  ZD.LP,\n"
    "  ZD.IDTOWARU,\n"
    "  CASE WHEN TW.SKROTNAZWY LIKE 'PL%' THEN 'PL' ELSE\n"
    "  CASE WHEN TW.SKROTNAZWY LIKE 'XL%' THEN 'XL' ELSE\n"
    "  CASE WHEN TW.SKROTNAZWY LIKE 'SPL%' THEN 'SPL' ELSE\n"
    "  TW.SKROTNAZWY END END END SKROTNAZWY,\n"
    "  ZD.NAZWA,\n"
    "  ZD.ILOSC,\n"
    "  ZD.CENANETTO,\n"
    "  FN_ROUND(ZD.CENANETTO * (1 + ZD.RABATPROC), 2) CENANETTOPORABACIE,\n"
    "           FN_ROUND(ZD.ILOSC * FN_ROUND(ZD.CENANETTO * (1 + ZD.RABATPROC), 2), 2) WARTOSCNETTO,\n"
    "  FN_ROUND(FN_ROUND(ZD.ILOSC * FN_ROUND(ZD.CENANETTO * (1 + ZD.RABATPROC), 2), 2) * (S1.INFOINTEGER / 100), 2) WARTOSCVAT,\n"
    "  ZD.RABATPROC,\n"
    "  ZD.IDVAT,\n"
    "  S1.INFOINTEGER VATPROC,\n"
    "  S1.NAZWA VAT,\n"
    "  ZD.MODYFIKATOR,\n"
    "  ZD.IDJEDNOSTKI,\n"
    "  S2.NAZWA JEDNOSTKA,\n"
    "  ZD.ZAKUPNETTO,\n"
    "  S3.NAZWA GRUPATOWAROWA\n"
    "FROM ZAMDETAIL ZD\n"
    "LEFT JOIN TOWARY TW ON TW.ID=ZD.IDTOWARU\n"
    "LEFT JOIN SLOWNIK S1 ON S1.ID=ZD.IDVAT\n"
    "LEFT JOIN SLOWNIK S2 ON S2.ID=ZD.IDJEDNOSTKI\n"
    "LEFT JOIN SLOWNIK S3 ON S3.ID=TW.IDGRUPYTOWAROWEJ\n"
    "WHERE ZD.IDHEAD=:IDHEAD\n"
    "  AND ZD.USUNIETY=0\n"
    "  AND ZD.ANULOWANY=0\n"
    "  AND ZD.ARC=0\n"
    "ORDER BY ZD.LP, ZD.ID";

// The acceptance changes the order only while it still stands as the worker
// read it under its lock (a null reads as 0, as in the checks): of any
// number of workers that reach one order, the first acceptance to commit
// wins, and every other one changes no row, whatever the lock procedure
// let through.
const char* const kZamHeadUpdateSql =
    "UPDATE ZAMHEAD SET\n"
    "STATUS=:STATUS, STAN=:STAN,\n"
    "DATAAKCEPTACJI = :DATAAKCEPTACJI\n"
    "WHERE ID=:ID\n"
    "  AND COALESCE(STATUS, 0) = :WAS_STATUS AND COALESCE(STAN, 0) = :WAS_STAN\n"
    "  AND COALESCE(ARC, 0) = :WAS_ARC AND COALESCE(USUNIETY, 0) = :WAS_USUNIETY";

const char* const kLockExistsSql = "SELECT COUNT(*) N FROM BLOKADY WHERE IDBLOKADY = :ID";

const char* const kItemNowSql = "SELECT STATUS, STATUSINFO FROM EKSPDETAIL WHERE ID = :ID";

// The order's state as committed now, read again once it is locked.
const char* const kZamStanSql =
    "SELECT ARC, USUNIETY, STATUS, STAN, DATAAKCEPTACJI FROM ZAMHEAD WHERE ID = :ID";

}  // namespace trelvex
