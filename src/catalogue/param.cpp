/*
 * Turns a Param into a "<::>"-joined line and into JSON, with the two JSON writers sharing one
 * member list through eachMember.
 */
#include "catalogue/param.h"

std::string Param::String() const {
  const std::string sep = "<::>";
  // Decimal, Address and Value are printed as decimal numbers.
  return Code + sep + Name + sep + Range + sep + Default + sep + Property + sep + Unit + sep +
         std::to_string(Decimal) + sep + Min + sep + Max + sep + std::to_string(Address) + sep +
         std::to_string(Value) + sep + Group;
}

namespace {

// The record's JSON members, named once for both writers.
template <class Visit>
void eachMember(const Param& p, Visit&& visit) {
  // Known_ is not listed, so neither JSON form carries it; adding a member here changes both
  // writers at once.
  visit("code", p.Code);
  visit("name", p.Name);
  visit("range", p.Range);
  visit("default", p.Default);
  visit("property", p.Property);
  visit("unit", p.Unit);
  visit("decimal", p.Decimal);
  visit("min", p.Min);
  visit("max", p.Max);
  visit("address", p.Address);
  visit("value", p.Value);
  visit("group", p.Group);
}

}  // namespace

void write(JsonOut& o, const Param& p) {
  o.beginObject();
  eachMember(p, [&](const char* key, const auto& value) { o.key(key).value(value); });
  o.endObject();
}

Json toJson(const Param& p) {
  Json j = Json::object();
  eachMember(p, [&](const char* key, const auto& value) { j[key] = value; });
  return j;
}
