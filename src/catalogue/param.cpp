#include "catalogue/param.h"

std::string Param::String() const {
  const std::string sep = "<::>";
  return Code + sep + Name + sep + Range + sep + Default + sep + Property + sep + Unit + sep +
         std::to_string(Decimal) + sep + Min + sep + Max + sep + std::to_string(Address) + sep +
         std::to_string(Value) + sep + Group;
}

void write(JsonOut& o, const Param& p) {
  o.beginObject();
  o.key("code").value(p.Code);
  o.key("name").value(p.Name);
  o.key("range").value(p.Range);
  o.key("default").value(p.Default);
  o.key("property").value(p.Property);
  o.key("unit").value(p.Unit);
  o.key("decimal").value(p.Decimal);
  o.key("min").value(p.Min);
  o.key("max").value(p.Max);
  o.key("address").value(p.Address);
  o.key("value").value(p.Value);
  o.key("group").value(p.Group);
  o.endObject();
}

Json toJson(const Param& p) {
  std::string text;
  JsonOut o(&text);
  write(o, p);
  return *jsonParse(text);
}
