// Instance records of the resource's POUs, expanded from the variable lists
// of pou_variables.def, and the expansion of those lists into init code.
// Records are plain structs of var_cells (natural layout, no packing), so
// the debugger finds every flag byte right after its value.
#pragma once

#include <cstdint>

#include "iec_types.h"
#include "pou_variables.def"

// A variable the POU declares retained gets the retain bit whatever the
// caller's `retain` says.
constexpr iec_bool pou_storage_NON_RETAIN = 0;
constexpr iec_bool pou_storage_RETAIN = 1;

#define POU_CELL(self, name, type, initial, storage) var_cell<iec_type_##type::value_type> name;
#define POU_INSTANCE(self, name, type) type name;
#define POU_CELL_TYPE(self, name, type, initial, storage) using name = var_cell<iec_type_##type::value_type>;
#define POU_INSTANCE_TYPE(self, name, type) using name = type;
#define POU_COUNT_ONE(...) +1
#define POU_RECORD_MEMBER(name) member_types::name name;

// A record whose members follow the declaration order.
#define POU_RECORD(pou)                        \
  struct pou {                                 \
    pou##_VARIABLES(POU_CELL, POU_INSTANCE, ~) \
  }

// A record whose members follow pou##_RECORD. The member types come from the
// declaration list; every name there must exist in it (else no such type)
// and appear once (else a duplicate member), so equal counts mean both lists
// name the same variables.
#define POU_REORDERED_RECORD(pou)                                                                        \
  struct pou##_member_types {                                                                            \
    pou##_VARIABLES(POU_CELL_TYPE, POU_INSTANCE_TYPE, ~)                                                 \
  };                                                                                                     \
  struct pou {                                                                                           \
    using member_types = pou##_member_types;                                                             \
    pou##_RECORD(POU_RECORD_MEMBER)                                                                      \
  };                                                                                                     \
  static_assert((0 pou##_RECORD(POU_COUNT_ONE)) == (0 pou##_VARIABLES(POU_COUNT_ONE, POU_COUNT_ONE, ~)), \
                #pou ": record and declaration lists name different variables")

POU_RECORD(F_TRIG);
POU_RECORD(TOF);
POU_REORDERED_RECORD(W_TO_B_ON);
POU_REORDERED_RECORD(W_TO_B_OFF);
POU_REORDERED_RECORD(B_TO_W_ON);
POU_REORDERED_RECORD(B_TO_W_ON_OFF);
POU_REORDERED_RECORD(AND_VAR_T);
POU_REORDERED_RECORD(AND_VAR_F);
POU_RECORD(PLC_QUELVARINTO);

#define POU_INIT_CELL(self, name, type, initial, storage) \
  init_cell<iec_type_##type::value_type>(self.name, initial, retain | pou_storage_##storage);
#define POU_INIT_INSTANCE(self, name, type) type##_init__(&self.name, retain);

// The statements of pou's init function, in declaration order, on the
// record `*instance` with the BOOL `retain` in scope.
#define POU_INIT_VARIABLES(pou) pou##_VARIABLES(POU_INIT_CELL, POU_INIT_INSTANCE, (*instance))
