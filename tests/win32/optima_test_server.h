#pragma once
// A test automation server for the ERP automation adapter, registered in this
// process under the ERP's class ids. Its objects have the typed calls at their
// method-table entries (stubs elsewhere) and record every argument; its
// business objects record every name looked up and every call.
#include <windows.h>
#include <oleauto.h>

#include <map>
#include <string>
#include <vector>

namespace server {

extern std::vector<std::string> events;  // every call, in order
extern int live;                         // server objects alive

// An outcome injected for a call, by the call's name in `events`.
struct Failure {
  HRESULT hr = E_FAIL;
  std::wstring info;        // error information set before returning
  bool nullResult = false;  // success without the object
};
extern std::map<std::string, Failure> failures;

void Reset();

// A business object named `name`, held once by the caller.
IDispatch* NewBusiness(const std::string& name);

// The two classes registered for the life of one test.
class Registration {
 public:
  Registration();
  ~Registration();
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  DWORD app_ = 0, import_ = 0;
};

}  // namespace server
