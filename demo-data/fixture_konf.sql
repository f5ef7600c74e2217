-- Export configuration 1 of the shared fixture (UTF-8): orders to the ERP,
-- an operator message per item (OPCJE 7), customers and products registered in
-- the ERP when missing, requests valid for two days. @ERPDIR@ is the ERP
-- stand-in's folder, @XMLDIR@ the folder for the XML files.
SET SQL DIALECT 1;

INSERT INTO EKSPKONF (ID, NAZWA, IDTABELI, RODZAJ, OPIS, OPCJE, LOGLEVEL, KATALOGLOG, ARC, USUNIETY, SERWER, SCIEZKA, LOGIN, HASLO, DODATKOWE, KATALOG, WAZNOSC)
  VALUES (1, 'Zamówienia do Optimy', 52, 0, 'Eksport zamówień', 7, 0, '', 0, 0, 'SERWER\OPTIMA', '@ERPDIR@', 'ADMIN', 'tajne',
          'DODAJ_KONTRAHENTA=1' || ASCII_CHAR(13) || ASCII_CHAR(10) || 'DODAJ_TOWARY=1', '@XMLDIR@', 2);

COMMIT;
