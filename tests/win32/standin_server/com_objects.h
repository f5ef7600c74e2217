#pragma once
// The ERP stand-in served over COM: the application and import classes with
// their typed calls at the method-table entries the worker calls, and the
// business objects late-bound through IDispatch. Failures carry the
// stand-in's text: error information for typed calls, EXCEPINFO for
// IDispatch.
#include <windows.h>
#include <oaidl.h>

namespace trelvex::standin_com {

// The class ids the worker creates.
extern const CLSID kClsidApplication;
extern const CLSID kClsidImport;

// Objects alive (for DllCanUnloadNow).
LONG LiveObjects();

// A new application or import object, queried for `iid`.
HRESULT CreateApplication(REFIID iid, void** out);
HRESULT CreateImport(REFIID iid, void** out);

}  // namespace trelvex::standin_com
