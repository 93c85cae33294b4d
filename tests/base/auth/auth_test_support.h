// Helpers of the external-program and authentication tests.
#pragma once

#include <cstdlib>
#include <cstring>

#include "base/core/conf_param.h"

// Sets one slot of a parameter table (genParams_, sudoParams_) for the life of the object; null
// unsets it.
class Param {
  public:
    Param(confParam *table, int index, const char *value)
        : slot_(&table[index]), old_(table[index].value) {
        slot_->value = value ? strdup(value) : nullptr;
    }
    ~Param() {
        free(slot_->value);
        slot_->value = old_;
    }
    Param(const Param &) = delete;
    Param &operator=(const Param &) = delete;

  private:
    confParam *slot_;
    char *old_;
};
