#pragma once
// The ERP stand-in: the automation interface over state files in the ERP's
// directory, which is the current directory at "create application" ("create
// import" uses the directory of the application that is open, and the
// current directory when none is). The Linux worker uses it in place of the
// ERP; the test COM server of the Windows build serves it to Trelvex.exe
// under Wine.
//
// Files in that directory (all UTF-8):
//
// optima-sim.json: the ERP's state; without it the ERP counts as not
//   installed there. Keys:
//   - "operators": [{"login", "password", "server"}]; a login succeeds only
//     for an exact match of all three. Without the key any login succeeds.
//   - "customers": [{"Akronim", "Nazwa1", "Nazwa2", "Nazwa3", "NIP", "Grupa",
//     "Adres": {"Miasto", "Ulica", "NrDomu", "NrLokalu", "KodPocztowyZKreska",
//     "Kraj"}}], found by "CDN.Kontrahenci" with Knt_Kod='<Akronim>'.
//   - "products": [{"Kod", "Nazwa", "Opis", "JM", "Flaga", "Stawka",
//     "FlagaZak", "StawkaZak", "KopiujOpis", "EdycjaNazwy", "EdycjaOpisu",
//     "TwGGIDNumer"}] (integers but the first four), found by "CDN.Towary"
//     with Twr_Kod='<Kod>'.
//   - "groups": [{"Kod", "GIDNumer"}], found by "CDN.TwrGrupy" with
//     TwG_Kod='<Kod>'. A group added without a number gets the next free one.
//   - "fail": {"<call>": "<text>"}: while present, that call fails with that
//     text. The names of the calls are in erp_standin/fail_names.h.
//   - "delay": {"<call>": <seconds>}: while present, that call writes its
//     journal line, then waits that many seconds inside the call (a fraction
//     counts to the millisecond: 0.02 is 20 ms), then goes on as usual (and
//     fails if "fail" says so), as an ERP hanging in a dialog would:
//     {"Import.ImportFromFile": 30}, or as the ERP's own time for a call:
//     {"Import.ImportFromFile": 0.02}. Same names as "fail".
//   The stand-in keeps the parsed state per directory and reads the file again
//   only when its size, modification time or identity changed, which it
//   checks at "create application", at session save and at a "create
//   import" with no application open. Session save
//   rewrites it whole through a temporary file and a rename, under a lock on
//   optima-sim.json.lock, after reading it again: several workers may share
//   the directory. Records added with AddNew, and changes put to records
//   found, reach the file only at session save; a code already held by
//   another record refuses the save.
//
// optima-sim.log: the journal, one line per call as it happens, before the
//   call can fail (only a failure to find or read optima-sim.json at "create
//   application" or "create import" leaves no line): the call's name, then for
//   each argument a blank and the argument. Names and arguments:
//     CreateApplication
//     Open <a> <b>
//     Login <login> <password> <server>      (the 18 flags are not written)
//     Session
//     OpenObject <ProgID> <filter>
//     Save
//     Close
//     CreateImport
//     ImportLogin
//     Import <path>
//     Call <member> <arguments...>           (missing arguments are left out)
//     Put <member> <value>
//   Texts are written as passed; integers in decimal; Null, Empty and Object
//   stand for such variants. Carriage returns and line feeds inside values
//   are written as \r and \n, other control characters as \xHH, so that every
//   call stays one line.
//
// optima-sim-documents.jsonl: one JSON object per imported document:
//   {"file": <full path>, "NUMER_PELNY": ..., "PLATNIK": <payer's KOD>,
//    "TOWARY": [<item codes in order>]}.
//
// Journal and document lines are appended with one write each, so that lines
// of several processes never mix. Import reads the file as
// erp_standin/document_reader.h describes; the payer and every item's product
// must be saved records. Failures raise EOleException with a Windows-1250
// text.
#include <memory>

#include "export/optima.h"

namespace trelvex::erp_standin {

std::unique_ptr<optima::IAutomation> CreateOptimaStandIn();

}  // namespace trelvex::erp_standin
