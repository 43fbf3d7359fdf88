# The pictures are drawn with the OCR suites' FreeType renderer; tesseract, when installed, is loaded
# at run time (scripts/bench installs it).
pkg_check_modules(OCR_BENCH_FREETYPE REQUIRED IMPORTED_TARGET freetype2)
pelora_bench(ocr_bench DEPS pelora_documents PkgConfig::OCR_BENCH_FREETYPE PkgConfig::STB
             ${CMAKE_DL_LIBS})
target_sources(ocr_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/documents/ocr_render.cpp)
target_include_directories(ocr_bench PRIVATE ${PROJECT_SOURCE_DIR}/tests/documents)
target_compile_definitions(ocr_bench PRIVATE
  PELORA_OCR_MODELS="${PROJECT_SOURCE_DIR}/third_party/ocr-models/assets")
