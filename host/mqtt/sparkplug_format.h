// Sparkplug B: the PLC as the edge node <edge> of the group <group>, each
// published variable a metric named by its path (with / for each dot),
// aliased by its row.
//   spBv1.0/<group>/NBIRTH/<edge>   every metric with name, alias, datatype
//                                   and value, bdSeq, Node Control/Rebirth
//   spBv1.0/<group>/NDATA/<edge>    the changes of a cycle, by alias; what
//                                   waited out an outage marked historical
//   spBv1.0/<group>/NDEATH/<edge>   the will, with the connection's bdSeq
//   spBv1.0/<group>/NCMD/<edge>     Node Control/Rebirth, and writes
// seq runs 0 to 255 from each birth; bdSeq counts connections, 0 to 255.
#pragma once

#include <memory>
#include <vector>

#include "mqtt_format.h"
#include "variable_table.h"

std::unique_ptr<mqtt_format> make_sparkplug_format(const variable_table& table, const std::vector<uint32_t>& published,
                                                   const std::string& group, const std::string& edge);
