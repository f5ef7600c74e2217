# Workload of the export benchmark, sourced by scripts/bench.sh.
#
# make_workload DIR RUN REQUESTS ORDERS
#   Creates DIR/retail.fdb (embedded, the retail schema) and DIR/erp (the ERP
#   stand-in's state) with REQUESTS queued requests of ORDERS orders each,
#   every order with three lines, all exportable. The database holds the
#   shared retail fixture (demo-data/fixture.sql) and its export configuration
#   (ID 1, demo-data/fixture_konf.sql, here without a validity limit), which
#   points at RUN/erp and RUN/xml: the benchmark copies DIR to RUN before
#   every run, so every run starts from the same data.
#
# The generated customers and products (IDs from BENCH_FIRST_ID + 1, after the
# fixture's) are known to the ERP under the codes the worker looks them up by,
# so registration finds them and only looks up. The ERP's state is the
# fixture's (demo-data/optima-sim.json) with them added.

BENCH_CUSTOMERS=200
BENCH_PRODUCTS=500
BENCH_FIRST_ID=1000

# isql's output without the dialect 1 notice about DATE.
quiet_isql() {
  grep -v -e '^-*SQL warning code = 301' -e '^-*DATE data type is now called TIMESTAMP' || true
}

make_workload() {
  local dir=$1 run=$2 requests=$3 per=$4
  local orders=$((requests * per))
  rm -rf "$dir"
  mkdir -p "$dir/erp"
  local db=$dir/retail.fdb

  isql-fb -q <<SQL
SET SQL DIALECT 1;
CREATE DATABASE '$db' USER 'SYSDBA' PASSWORD 'masterkey' DEFAULT CHARACTER SET WIN1250;
SQL
  isql-fb -q -i sql/retail_schema.sql "$db" 2>&1 | quiet_isql

  sed -e "s|@ERPDIR@|$run/erp|g" -e "s|@XMLDIR@|$run/xml|g" demo-data/fixture.sql demo-data/fixture_konf.sql \
    > "$dir/fixture.sql"
  isql-fb -q -ch UTF8 -i "$dir/fixture.sql" "$db" 2>&1 | quiet_isql
  rm "$dir/fixture.sql"

  isql-fb -q -ch UTF8 "$db" 2>&1 <<SQL | quiet_isql
SET SQL DIALECT 1;
UPDATE EKSPKONF SET WAZNOSC = 0 WHERE ID = 1;
-- Each run's ERP is new, and so is the ledger of what it received: it lives
-- in the run's folder, made afresh for every run.
UPDATE EKSPKONF SET DODATKOWE = DODATKOWE || ASCII_CHAR(13) || ASCII_CHAR(10) || 'REJESTR_FOLDER=$run/Ledger'
  WHERE ID = 1;
COMMIT;

SET TERM ^ ;
EXECUTE BLOCK AS
  DECLARE I INTEGER = 1;
BEGIN
  WHILE (I <= $BENCH_CUSTOMERS) DO
  BEGIN
    INSERT INTO KONTRAHENT (ID, SKROTNAZWY, PROSTYNIP, PELNANAZWA, NIP, REGON, KODPOCZTOWY, ADRES,
        ADRESDOM, ADRESMIESZKANIE, IDMIASTO, IDKRAJ, IDTYPKONTRAHENTA)
      VALUES ($BENCH_FIRST_ID + :I, 'KL' || LPAD(:I, 5, '0'), '676' || LPAD(:I, 7, '0'),
        'Przedsiębiorstwo Handlowe "Klient ' || :I || '" sp. z o.o.', '676-' || LPAD(:I, 7, '0'),
        NULL, '30-001', 'ul. Długa', '12', '3', 1, 2, 5);
    I = I + 1;
  END
  I = 1;
  WHILE (I <= $BENCH_PRODUCTS) DO
  BEGIN
    INSERT INTO TOWARY (ID, SKROTNAZWY, IDGRUPYTOWAROWEJ) VALUES ($BENCH_FIRST_ID + :I, 'TW' || LPAD(:I, 5, '0'), 8);
    I = I + 1;
  END
END^

EXECUTE BLOCK AS
  DECLARE I INTEGER = 1;
  DECLARE K INTEGER;
  DECLARE J INTEGER = 1;
BEGIN
  WHILE (I <= $orders) DO
  BEGIN
    INSERT INTO ZAMHEAD (ID, NUMER, NUMERSTR, STATUS, STAN, UWAGI, OPIS, IDMAGAZYNU, IDKATEGORII, ARC,
        USUNIETY, DATAWPISU, DATAPRZYJECIA, DATAAKCEPTACJI, IDKONTRAHENTA, IDOPERATORA,
        IDFORMYPLATNOSCI, TERMINPLATNOSCI, NETTO, VAT, RABAT, ILOSCPOZYCJI)
      VALUES (:I, :I, 'ZAM/2026/' || :I, 1, 0, 'Dostawa do 10:00', 'Zamówienie nr ' || :I || ' & dostawa',
        3, 4, 0, 0, '2026-12-01 08:00:00', '2026-12-01 08:00:00', '2026-12-02 00:00:00',
        $BENCH_FIRST_ID + MOD(:I, $BENCH_CUSTOMERS) + 1, 1, 3, 14, 120.00, 27.60, -6.00, 3);
    K = 1;
    WHILE (K <= 3) DO
    BEGIN
      INSERT INTO ZAMDETAIL (ID, IDHEAD, LP, IDTOWARU, NAZWA, ILOSC, CENANETTO, RABATPROC, IDVAT,
          MODYFIKATOR, IDJEDNOSTKI, ZAKUPNETTO, USUNIETY, ANULOWANY, ARC)
        VALUES (3 * :I + :K - 3, :I, :K, $BENCH_FIRST_ID + MOD(3 * :I + :K, $BENCH_PRODUCTS) + 1,
          'Płyta laminowana <' || (:K * 6) || ' mm> nr ' || :I, :K, 10.00 + MOD(:I, 7) + :K,
          IIF(:K = 2, -0.10, 0), 6, IIF(:K = 1, 'kolor czarny', NULL), 7, 6.00, 0, 0, 0);
      K = K + 1;
    END
    I = I + 1;
  END
  I = 1;
  WHILE (I <= $requests) DO
  BEGIN
    INSERT INTO EKSPHEAD (ID, IDEKSPKONF, DATA, STATUS, ILOSCPOZYCJI, IDOPERATORA)
      VALUES (:I, 1, CURRENT_TIMESTAMP - 1 + :I * 0.0001, 0, $per, 1);
    I = I + 1;
  END
  I = 1;
  WHILE (I <= $requests) DO
  BEGIN
    K = 1;
    WHILE (K <= $per) DO
    BEGIN
      INSERT INTO EKSPDETAIL (ID, IDEKSPHEAD, IDREKORDU, STATUS) VALUES (:J, :I, :J, 0);
      J = J + 1;
      K = K + 1;
    END
    I = I + 1;
  END
END^
SET TERM ; ^
COMMIT;
SQL

  # The ERP holds the fixture's state and every generated customer and product,
  # added at the end of their lists (the fixture's file closes each list on a
  # line of its own).
  local i entry customers="" products=""
  for ((i = 1; i <= BENCH_CUSTOMERS; i++)); do
    printf -v entry ',\n    { "Akronim": "KL%05d", "Nazwa1": "Klient %d", "Nazwa2": "", "Nazwa3": "", "NIP": "676-%07d", "Grupa": "ODBIORCY", "Adres": { "Miasto": "Kraków", "Ulica": "ul. Długa", "NrDomu": "12", "NrLokalu": "3", "KodPocztowyZKreska": "30-001", "Kraj": "Polska" } }' \
      "$i" "$i" "$i"
    customers+=$entry
  done
  for ((i = 1; i <= BENCH_PRODUCTS; i++)); do
    printf -v entry ',\n    { "Kod": "TW%05d", "Nazwa": "Towar %d", "Opis": "", "JM": "szt.", "Flaga": 2, "Stawka": 23, "FlagaZak": 2, "StawkaZak": 23, "KopiujOpis": 1, "EdycjaNazwy": 1, "EdycjaOpisu": 1, "TwGGIDNumer": 7 }' \
      "$i" "$i"
    products+=$entry
  done
  awk -v customers="$customers" -v products="$products" '
    /^  "[a-z]+": \[$/ { list = $1 }
    /^  \],?$/ {
      if (list == "\"customers\":") prev = prev customers
      if (list == "\"products\":") prev = prev products
      list = ""
    }
    NR > 1 { print prev }
    { prev = $0 }
    END { print prev }' demo-data/optima-sim.json > "$dir/erp/optima-sim.json"
}
