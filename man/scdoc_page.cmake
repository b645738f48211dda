# Makes the manual page PAGE from SOURCE with SCDOC (cmake -P, or include()d at install). Its
# first line asks man for tbl, which the pages' tables need and scdoc does not ask for.
execute_process(COMMAND "${SCDOC}" INPUT_FILE "${SOURCE}" OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "scdoc could not make ${PAGE} from ${SOURCE}")
endif()
file(WRITE "${PAGE}" "'\\\" t\n${text}")
