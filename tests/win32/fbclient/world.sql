-- What the Windows tests need beyond the shared retail fixture
-- (demo-data/fixture.sql and demo-data/fixture_konf.sql, loaded first; UTF-8,
-- loaded with isql-fb -ch UTF8): configuration 2, the same ERP and XML
-- folders as configuration 1 but no operator messages and no registration,
-- with one request of one order of customer BAŁTYK, queued by Piotr
-- Wiśniewski. Without the ERP the order fails when the worker starts it; with
-- the ERP stand-in its "fail" map decides. @ERPDIR@ and @XMLDIR@ are the
-- folders, filled in by scripts/lib/databases.sh.
SET SQL DIALECT 1;

INSERT INTO EKSPKONF (ID, NAZWA, IDTABELI, RODZAJ, OPIS, OPCJE, LOGLEVEL, KATALOGLOG, ARC, USUNIETY, SERWER, SCIEZKA, LOGIN, HASLO, DODATKOWE, KATALOG, WAZNOSC)
  VALUES (2, 'Zamówienia do Optimy', 52, 0, '', 0, 0, '', 0, 0, 'SERWER\OPTIMA', '@ERPDIR@', 'ADMIN', 'tajne', NULL, '@XMLDIR@', 2);
INSERT INTO ZAMHEAD (ID, NUMER, NUMERSTR, STATUS, STAN, UWAGI, ARC, USUNIETY, DATAWPISU, DATAPRZYJECIA, DATAAKCEPTACJI, IDKONTRAHENTA, IDOPERATORA, IDMAGAZYNU, IDKATEGORII, NETTO, VAT, RABAT, ILOSCPOZYCJI, TERMINPLATNOSCI, IDFORMYPLATNOSCI)
  VALUES (201, 201, 'ZAM/2026/201', 1, 0, 'Pilne', 0, 0, '2026-12-10 09:15:00', '2026-12-10 09:15:00', NULL, 2, 2, 3, 4, 20.00, 4.60, 0, 1, 14, 3);
INSERT INTO ZAMDETAIL (ID, IDHEAD, LP, IDTOWARU, NAZWA, ILOSC, CENANETTO, RABATPROC, IDVAT, MODYFIKATOR, IDJEDNOSTKI, ZAKUPNETTO, USUNIETY, ANULOWANY, ARC)
  VALUES (2011, 201, 1, 1, 'Płyta laminowana 18 mm', 2, 10.00, 0, 6, NULL, 7, 6.00, 0, 0, 0);
INSERT INTO EKSPHEAD (ID, IDEKSPKONF, DATA, STATUS, STATUSINFO, ILOSCPOZYCJI, IDOPERATORA) VALUES (1, 2, CURRENT_TIMESTAMP - 0.2, 0, '', 1, 2);
INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (11, 1, 201, 0);

COMMIT;
