-- The retail fixture shared by the demo (scripts/demo.sh), the end-to-end
-- tests (tests/support/e2e_fixture.cpp) and the benchmark's workload
-- (bench/workload.sh): operators, dictionaries, two customers and three
-- products. UTF-8; the scripts load it with isql-fb -ch UTF8, the tests run it
-- statement by statement on a Windows-1250 connection.
--
-- Operators: 1 Anna Nowak, 2 Piotr Wiśniewski.
-- Dictionaries: 1 Kraków, 2 Polska, 9 Gdańsk (towns, countries), 3 Magazyn
-- główny (warehouse MAG1), 4 SPRZEDAŻ (order category), 5 ODBIORCY (customer
-- type), 6 23% (VAT), 7 szt. (unit), 8 KABLE (product group).
-- Customers: 1 KOWALSKI (Kraków), 2 BAŁTYK (Gdańsk, known to the ERP stand-in
-- in optima-sim.json). Products: 1 PL100 (exported under the generic code PL,
-- known to the ERP), 2 KAB-2M and 3 WTYK-F (group KABLE).
SET SQL DIALECT 1;

INSERT INTO OPERATOR (ID, IMIE, NAZWISKO, EXXLOGIN) VALUES (1, 'Anna', 'Nowak', 'anowak');
INSERT INTO OPERATOR (ID, IMIE, NAZWISKO, EXXLOGIN) VALUES (2, 'Piotr', 'Wiśniewski', 'pwis');

INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (1, 'Kraków', NULL, NULL);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (2, 'Polska', NULL, NULL);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (3, 'Magazyn główny', 'MAG1', NULL);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (4, 'SPRZEDAŻ', NULL, NULL);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (5, 'ODBIORCY', NULL, NULL);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (6, '23%', NULL, 23);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (7, 'szt.', NULL, NULL);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (8, 'KABLE', NULL, NULL);
INSERT INTO SLOWNIK (ID, NAZWA, INFOSTRING, INFOINTEGER) VALUES (9, 'Gdańsk', NULL, NULL);

INSERT INTO KONTRAHENT (ID, SKROTNAZWY, PROSTYNIP, PELNANAZWA, NIP, REGON, KODPOCZTOWY, ADRES, ADRESDOM, ADRESMIESZKANIE, IDMIASTO, IDKRAJ, IDTYPKONTRAHENTA)
  VALUES (1, 'KOWALSKI', '6762345678', 'Przedsiębiorstwo Handlowo-Usługowe "Kowalski i Synowie" Spółka Jawna w Krakowie', '676-234-56-78', '123456789', '30-001', 'ul. Długa', '12', '3', 1, 2, 5);
INSERT INTO KONTRAHENT (ID, SKROTNAZWY, PROSTYNIP, PELNANAZWA, NIP, REGON, KODPOCZTOWY, ADRES, ADRESDOM, ADRESMIESZKANIE, IDMIASTO, IDKRAJ, IDTYPKONTRAHENTA)
  VALUES (2, 'BAŁTYK', '5832345678', 'Bałtyk sp. z o.o.', '583-234-56-78', NULL, '80-001', 'ul. Morska', '5', NULL, 9, 2, 5);

INSERT INTO TOWARY (ID, SKROTNAZWY, IDGRUPYTOWAROWEJ) VALUES (1, 'PL100', NULL);
INSERT INTO TOWARY (ID, SKROTNAZWY, IDGRUPYTOWAROWEJ) VALUES (2, 'KAB-2M', 8);
INSERT INTO TOWARY (ID, SKROTNAZWY, IDGRUPYTOWAROWEJ) VALUES (3, 'WTYK-F', 8);

COMMIT;
