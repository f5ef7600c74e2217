/*
 * Implements the objects a session hands out by member name: customer, product and group records,
 * the customer's address object, and the collection of each kind, whose AddNew makes an empty
 * record. Members are looked up by name, case ignored, in fixed tables that give each member a
 * type. Reads turn stored JSON into a Variant, and puts turn a Variant into JSON in the record's
 * own data. The first put queues a record on its session's pending list, and SavePending hands all
 * pending records to the directory state's Commit in one call. Calls are journaled first, and most
 * then check a failure named after the object and member.
 */
#include "erp_standin/business_objects.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <span>

#include "common/encoding.h"
#include "erp_standin/fail_names.h"
#include "erp_standin/support.h"

namespace trelvex::erp_standin {

namespace {

using optima::Variant;

// Address marks the member that yields a sub-object instead of a value; it cannot be put.
enum class MemberType { Text, Integer, Address };

struct Member {
  const char* name;
  MemberType type;
};

constexpr Member kCustomerMembers[] = {
    {"Akronim", MemberType::Text}, {"Nazwa1", MemberType::Text}, {"Nazwa2", MemberType::Text},
    {"Nazwa3", MemberType::Text},  {"NIP", MemberType::Text},    {"Grupa", MemberType::Text},
    {"Adres", MemberType::Address}};
constexpr Member kAddressMembers[] = {
    {"Miasto", MemberType::Text},   {"Ulica", MemberType::Text},
    {"NrDomu", MemberType::Text},   {"NrLokalu", MemberType::Text},
    {"KodPocztowyZKreska", MemberType::Text}, {"Kraj", MemberType::Text}};
constexpr Member kProductMembers[] = {
    {"Kod", MemberType::Text},           {"Nazwa", MemberType::Text},
    {"Opis", MemberType::Text},          {"JM", MemberType::Text},
    {"Flaga", MemberType::Integer},      {"Stawka", MemberType::Integer},
    {"FlagaZak", MemberType::Integer},   {"StawkaZak", MemberType::Integer},
    {"KopiujOpis", MemberType::Integer}, {"EdycjaNazwy", MemberType::Integer},
    {"EdycjaOpisu", MemberType::Integer}, {"TwGGIDNumer", MemberType::Integer}};
constexpr Member kGroupMembers[] = {{"Kod", MemberType::Text}, {"GIDNumer", MemberType::Integer}};

// The return after the switch is reached only for a value outside the enum, and its empty span
// makes every member look-up raise.
std::span<const Member> MembersOf(Kind kind) {
  switch (kind) {
    case Kind::Customer: return kCustomerMembers;
    case Kind::Product: return kProductMembers;
    case Kind::Group: return kGroupMembers;
  }
  return {};
}

// The table is indexed by the kind's enum value, so kObjects must list kinds in enum order.
const optima::fail::ObjectNames& NamesOf(Kind kind) { return optima::fail::kObjects[static_cast<int>(kind)]; }

// The table entry is returned rather than the caller's spelling, so storage and failure names use
// the table's name: a put of "nazwa" is stored under "Nazwa".
const Member& FindMember(std::span<const Member> members, const std::string& name) {
  for (const Member& m : members) {
    if (EqualsNoCase(m.name, name)) return m;
  }
  Fail("Obiekt nie obsługuje właściwości ani metody " + Cp1250ToUtf8(name));
}

// A text put value as UTF-8 for the state file.
Json TextValue(const std::string& member, const Variant& value) {
  // Only a string is accepted; an integer put to a text member raises rather than converting.
  if (const auto* text = std::get_if<std::string>(&value)) return Cp1250ToUtf8(*text);
  Fail("Niezgodność typów: właściwość " + member + " wymaga tekstu");
}

// For example, 3.0 gives 3, while 3.5, NaN or 2147483648.0 raise a type mismatch.
Json IntegerValue(const std::string& member, const Variant& value) {
  if (const auto* i = std::get_if<std::int32_t>(&value)) return *i;
  // A whole number within range carried by a double is taken as well.
  if (const auto* d = std::get_if<double>(&value)) {
    if (std::isfinite(*d) && *d >= -2147483648.0 && *d <= 2147483647.0 && std::trunc(*d) == *d)
      return static_cast<std::int32_t>(*d);
  }
  Fail("Niezgodność typów: właściwość " + member + " wymaga liczby całkowitej");
}

// A stored value handed back through the interface.
Variant ToVariant(const std::string& member, const Json& value) {
  // Strings go back in the code page, floats as double and booleans as 0 or 1. Integers outside 32
  // bits, null, arrays and objects all reach the error.
  if (value.is_string()) return Utf8ToCp1250(value.get_ref<const std::string&>());
  if (value.is_number_integer()) {
    const std::int64_t i = value.get<std::int64_t>();
    if (i >= std::numeric_limits<std::int32_t>::min() && i <= std::numeric_limits<std::int32_t>::max())
      return static_cast<std::int32_t>(i);
  } else if (value.is_number_float()) {
    return value.get<double>();
  } else if (value.is_boolean()) {
    return static_cast<std::int32_t>(value.get<bool>() ? 1 : 0);
  }
  Fail("Nieprawidłowa wartość właściwości " + member + " w pliku " + kStateFile);
}

Variant ReadMember(const Json& data, const Member& member) {
  const auto it = data.find(member.name);
  // A missing or null member reads as 0 or as empty text by its type, so a fresh AddNew record
  // answers every member.
  if (it == data.end() || it->is_null()) {
    // A group without a number cannot be referred to: never hand out a made-up one.
    if (std::string_view(member.name) == "GIDNumer") Fail("Grupa towarowa nie ma numeru GIDNumer");
    if (member.type == MemberType::Integer) return std::int32_t{0};
    return std::string();
  }
  return ToVariant(member.name, *it);
}

// The journal line of a late-bound call: the member, then the arguments
// given (a missing optional argument is left out).
void JournalCall(DirState& dir, const std::string& member, const std::vector<Variant>& args) {
  std::string line = member;
  // Each given argument is appended after a space, and the whole call goes out as one journal
  // line.
  for (const Variant& arg : args) {
    if (std::holds_alternative<optima::Missing>(arg)) continue;
    line += ' ';
    line += VariantText(arg);
  }
  dir.Journal("Call", {line});
}

}  // namespace

void RequireActive(const LoginState& login) {
  if (!login.Active()) Fail("Sesja została zamknięta: aplikacja nie jest otwarta");
}

// Each record holds its own copy of the stored data. Puts change only that copy, and two records
// opened for one code are independent until a save.
class Record : public optima::IDispatchObject, public std::enable_shared_from_this<Record> {
 public:
  Record(StoredRecord stored, const std::shared_ptr<SessionCore>& session)
      : stored(std::move(stored)), dir_(session->login->dir), session_(session) {}

  Variant Call(const std::string& member, const std::vector<Variant>& args) override {
    JournalCall(*dir_, member, args);
    // The member is resolved before the failure check, so an unknown name raises its own error and
    // the failure key uses the table's name.
    const Member& m = FindMember(MembersOf(stored.kind), member);
    dir_->CheckFail(optima::fail::Member(NamesOf(stored.kind).record, m.name));
    // Each read of Adres makes a new address object, and each one keeps this record alive.
    if (m.type == MemberType::Address) return AddressObject();
    return ReadMember(stored.data, m);
  }

  void Put(const std::string& member, const Variant& value) override {
    dir_->Journal("Put", {member, VariantText(value)});
    const Member& m = FindMember(MembersOf(stored.kind), member);
    dir_->CheckFail(optima::fail::Member(NamesOf(stored.kind).record, m.name));
    if (m.type == MemberType::Address) Fail("Właściwość Adres jest tylko do odczytu");
    // A mismatched value raises in TextValue or IntegerValue before Queue is reached. An accepted
    // value replaces any earlier value under the table's name.
    stored.data[m.name] = m.type == MemberType::Text ? TextValue(m.name, value) : IntegerValue(m.name, value);
    Queue();
  }

  // Puts on the address object land in the customer's "Adres".
  void PutAddress(const std::string& member, const Variant& value) {
    dir_->Journal("Put", {member, VariantText(value)});
    const Member& m = FindMember(kAddressMembers, member);
    dir_->CheckFail(optima::fail::Member(optima::fail::kAddress, m.name));
    // A missing Adres, or one that is not an object, is replaced by an empty object before the
    // member is set.
    Json& address = stored.data["Adres"];
    if (!address.is_object()) address = Json::object();
    address[m.name] = TextValue(m.name, value);
    Queue();
  }

  Variant CallAddress(const std::string& member) {
    dir_->Journal("Call", {member});
    const Member& m = FindMember(kAddressMembers, member);
    dir_->CheckFail(optima::fail::Member(optima::fail::kAddress, m.name));
    const auto it = stored.data.find("Adres");
    // Without an Adres object the read gives empty text and creates nothing, so reading never
    // changes the record.
    return it != stored.data.end() && it->is_object() ? ReadMember(*it, m) : Variant(std::string());
  }

  // Queues the record for the session's next save.
  void Queue() {
    // The queued flag keeps a record on the pending list only once, however many puts it takes;
    // SavePending clears the flag so the next put queues it again.
    if (queued) return;
    const std::shared_ptr<SessionCore> session = session_.lock();
    if (!session) Fail("Sesja została zamknięta");
    // shared_from_this requires the record to be owned by a shared_ptr, which OpenRecord and
    // AddNew both ensure.
    session->pending.push_back(shared_from_this());
    queued = true;
  }

  StoredRecord stored;
  bool queued = false;

 private:
  Variant AddressObject();

  std::shared_ptr<DirState> dir_;
  std::weak_ptr<SessionCore> session_;
};

namespace {

class Address : public optima::IDispatchObject {
 public:
  // The customer record is held strongly, so it and its changes live as long as the address object
  // does.
  explicit Address(std::shared_ptr<Record> customer) : customer_(std::move(customer)) {}
  Variant Call(const std::string& member, const std::vector<Variant>&) override {
    return customer_->CallAddress(member);
  }
  void Put(const std::string& member, const Variant& value) override { customer_->PutAddress(member, value); }

 private:
  std::shared_ptr<Record> customer_;
};

class Collection : public optima::IDispatchObject {
 public:
  Collection(Kind kind, const std::shared_ptr<SessionCore>& session)
      : kind_(kind), dir_(session->login->dir), session_(session) {}

  Variant Call(const std::string& member, const std::vector<Variant>& args) override {
    JournalCall(*dir_, member, args);
    // AddNew, matched without case, is the only member a collection has; its arguments are
    // journaled and otherwise ignored.
    if (!EqualsNoCase(member, "AddNew"))
      Fail("Obiekt nie obsługuje właściwości ani metody " + Cp1250ToUtf8(member));
    dir_->CheckFail(optima::fail::Member(NamesOf(kind_).collection, "AddNew"));
    const std::shared_ptr<SessionCore> session = session_.lock();
    if (!session) Fail("Sesja została zamknięta");
    RequireActive(*session->login);
    // The new record starts empty, with no code and true where OpenRecord passes false. It is
    // queued at once, so the next save hands it to Commit even if no member was put.
    auto record = std::make_shared<Record>(StoredRecord{kind_, Json::object(), true, {}}, session);
    record->Queue();
    return std::shared_ptr<optima::IDispatchObject>(record);
  }

  void Put(const std::string& member, const Variant& value) override {
    dir_->Journal("Put", {member, VariantText(value)});
    Fail("Obiekt nie obsługuje właściwości " + Cp1250ToUtf8(member));
  }

 private:
  Kind kind_;
  std::shared_ptr<DirState> dir_;
  std::weak_ptr<SessionCore> session_;
};

}  // namespace

Variant Record::AddressObject() {
  return std::shared_ptr<optima::IDispatchObject>(std::make_shared<Address>(shared_from_this()));
}

std::shared_ptr<optima::IDispatchObject> OpenCollection(Kind kind, const std::shared_ptr<SessionCore>& session) {
  return std::make_shared<Collection>(kind, session);
}

std::shared_ptr<optima::IDispatchObject> OpenRecord(Kind kind, const Json& data, const std::string& code,
                                                    const std::shared_ptr<SessionCore>& session) {
  return std::make_shared<Record>(StoredRecord{kind, data, false, code}, session);
}

void SavePending(SessionCore& session) {
  std::vector<StoredRecord*> records;
  // The raw pointers stay valid through Commit because session.pending keeps every record alive.
  for (const std::shared_ptr<Record>& record : session.pending) records.push_back(&record->stored);
  session.login->dir->Commit(records);
  for (const std::shared_ptr<Record>& record : session.pending) record->queued = false;
  session.pending.clear();
}

}  // namespace trelvex::erp_standin
