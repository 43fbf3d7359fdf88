# Fixtures come from the tests' generator, which writes the containers with libgsf.
pkg_check_modules(GSF REQUIRED IMPORTED_TARGET libgsf-1)
pelora_bench(legacy_bench DEPS pelora_documents PkgConfig::GSF ICU::uc)
target_sources(legacy_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/documents/legacy_fixtures.cpp)
target_include_directories(legacy_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/documents)
