pelora_bench(ocr_bench DEPS pelora_documents pelora_tool_runtime)
target_compile_definitions(ocr_bench PRIVATE
  PELORA_OCR_SCREEN="${PROJECT_SOURCE_DIR}/tests/documents/ocr_fixtures/screen.png"
  PELORA_OCR_MODELS="${PROJECT_SOURCE_DIR}/third_party/ocr-models/assets")
