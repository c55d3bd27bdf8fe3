// The answer of "/params/", rendered once per state of the parameter table.
// The panel asks for the whole table after every read and write; between
// changes every tab gets the same text, a client that accepts gzip gets it
// compressed once, and a client that holds it already gets a 304.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "catalogue/param.h"

struct Config;

class ParamsAnswer {
 public:
  struct Texts {
    std::string json;
    const std::string& gzip() const;  // compressed on first use, outside Mu
    const std::string& etag() const;  // the entity tag of json, made on first use

   private:
    mutable std::once_flag once_, etagOnce_;
    mutable std::string gzip_, etag_;
  };

  // The texts for the table as it is now. Takes Mu to compare the table with
  // the one last rendered (a plain comparison: no change can slip past it).
  std::shared_ptr<const Texts> get(Config& c);

 private:
  // Guarded by the record's Mu.
  std::vector<Param> rendered_;
  std::shared_ptr<const Texts> texts_;
};
