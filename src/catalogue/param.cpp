#include "catalogue/param.h"

std::string Param::String() const {
  const std::string sep = "<::>";
  return Code + sep + Name + sep + Range + sep + Default + sep + Property + sep + Unit + sep +
         std::to_string(Decimal) + sep + Min + sep + Max + sep + std::to_string(Address) + sep +
         std::to_string(Value) + sep + Group;
}

Json toJson(const Param& p) {
  Json j = Json::object();
  j["code"] = p.Code;
  j["name"] = p.Name;
  j["range"] = p.Range;
  j["default"] = p.Default;
  j["property"] = p.Property;
  j["unit"] = p.Unit;
  j["decimal"] = p.Decimal;
  j["min"] = p.Min;
  j["max"] = p.Max;
  j["address"] = p.Address;
  j["value"] = p.Value;
  j["group"] = p.Group;
  return j;
}
