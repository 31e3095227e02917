quenda_add_bench(model
  SOURCES model_apply.cpp
  LIBS quenda::store)
