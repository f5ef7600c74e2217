# What a demo run left behind, printed the same way for the Linux and the
# Windows demo. Sourced; the caller defines show SQL LIST-ON|OFF (its own
# isql on its own database).
#
# demo_report DEMO_DIR
demo_report() {
  local demo=$1
  echo
  echo "== EKSPHEAD (requests)"
  show "SELECT ID, STATUS, STATUSINFO, DATASTART, DATAKONIEC, CAST(LOG AS VARCHAR(2000)) AS LOG FROM EKSPHEAD ORDER BY ID;" ON
  echo "== EKSPDETAIL (items)"
  show "SELECT ID, IDEKSPHEAD, IDREKORDU, STATUS, CAST(STATUSINFO AS VARCHAR(110)) AS STATUSINFO FROM EKSPDETAIL ORDER BY ID;" OFF
  echo "== ZAMHEAD (orders)"
  show "SELECT ID, NUMERSTR, STATUS, STAN, DATAAKCEPTACJI FROM ZAMHEAD ORDER BY ID;" OFF
  echo "== Operator messages"
  show "SELECT IDADRESATA, PRIORYTET, IDOBIEKTU, CAST(TEMAT AS VARCHAR(120)) AS TEMAT FROM WIADOMOSCI ORDER BY ID;" OFF
  echo "== XML written for order 101 ($demo/xml/101.xml, Windows-1250)"
  iconv -f WINDOWS-1250 -t UTF-8 "$demo/xml/101.xml" | tr -d '\r'
  echo
  echo "== What the ERP stand-in now holds ($demo/optima)"
  cat "$demo/optima/optima-sim.json"; echo
  echo "-- imported documents"
  cat "$demo/optima/optima-sim-documents.jsonl" 2>/dev/null || echo "(none)"
  echo
}
