# What the server's heap holds: the bytes reserved by the strings of the state tables, table by
# table and the output queues slot by slot, then malloc's own totals (printed by the server
# process itself, so they land in its log). For the soak's --inspect hook:
#   --inspect 'gdb -p {pid} -batch -x bench/soak/heap.gdb'
set pagination off
python
import gdb

def capacity(value):
    data = value["_M_dataplus"]["_M_p"]
    local = value["_M_local_buf"].address
    if int(data) == int(local):
        return 0  # held inside the string object itself
    return int(value["_M_allocated_capacity"]) + 1

def walk(value):
    t = value.type.strip_typedefs()
    name = t.tag or ""
    if name.startswith("std::__cxx11::basic_string"):
        return capacity(value), 1 if int(value["_M_string_length"]) else 0
    if name.startswith("std::array"):
        elems = value["_M_elems"]
        n = elems.type.strip_typedefs().range()[1] + 1
        total = used = 0
        for i in range(n):
            a, b = walk(elems[i])
            total += a
            used += b
        return total, used
    if t.code == gdb.TYPE_CODE_STRUCT:
        total = used = 0
        for f in t.fields():
            if f.is_base_class or f.artificial or not f.name:
                continue
            try:
                a, b = walk(value[f.name])
            except gdb.error:
                continue
            total += a
            used += b
        return total, used
    return 0, 0

state = gdb.parse_and_eval("mossgate::state")
grand = 0
for f in state.type.strip_typedefs().fields():
    total, used = walk(state[f.name])
    grand += total
    if total:
        print("state.%-16s %8d bytes reserved on the heap" % (f.name, total))
print("state, all strings   %8d bytes reserved on the heap" % grand)
queues = state["output_queue"]["_M_elems"]
print("state.output_queue by slot: " +
      " ".join(str(capacity(queues[i])) for i in range(1, 17)))
end
call (void) malloc_stats()
detach
