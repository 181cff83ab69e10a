/* engines.h: the table-driven engines behind generated parsers and lexers.
   Both are primitives: they take and return values, and keep no state of
   their own between calls. Valid C. */
#ifndef KWEL_ENGINES_H
#define KWEL_ENGINES_H

#include "value.h"

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Parser engine ------------------------------------------------------ */

/* Fields of the tables record written by the parser generator. The 16-bit
   tables are strings holding signed little-endian 16-bit numbers. */
#define PARSER_TBL_ACTIONS 0         /* array of semantic actions (caller's) */
#define PARSER_TBL_TRANSL_CONST 1    /* constructor number -> token number */
#define PARSER_TBL_TRANSL_BLOCK 2    /* constructor tag -> token number */
#define PARSER_TBL_LHS 3             /* rule -> goto column of its left side */
#define PARSER_TBL_LEN 4             /* rule -> right-hand-side length */
#define PARSER_TBL_DEFRED 5          /* state -> default rule, 0 when none */
#define PARSER_TBL_DGOTO 6           /* goto column -> default target state */
#define PARSER_TBL_SINDEX 7          /* state -> base of its shift row */
#define PARSER_TBL_RINDEX 8          /* state -> base of its reduce row */
#define PARSER_TBL_GINDEX 9          /* goto column -> base of its row */
#define PARSER_TBL_TABLESIZE 10      /* highest valid index of table/check */
#define PARSER_TBL_TABLE 11          /* packed entries */
#define PARSER_TBL_CHECK 12          /* packed keys */
#define PARSER_TBL_ERROR_FUNCTION 13 /* caller's */
#define PARSER_TBL_NAMES_CONST 14    /* NUL-terminated names, trace only */
#define PARSER_TBL_NAMES_BLOCK 15
#define PARSER_TBL_FIELDS 16

/* Fields of the parser environment record, owned by the caller. */
#define PARSER_ENV_STATE_STACK 0
#define PARSER_ENV_VALUE_STACK 1
#define PARSER_ENV_START_POS_STACK 2
#define PARSER_ENV_END_POS_STACK 3
#define PARSER_ENV_STACK_SIZE 4
#define PARSER_ENV_STACK_BASE 5
#define PARSER_ENV_CURRENT_TOKEN 6 /* token number of the lookahead, -1: none */
#define PARSER_ENV_TOKEN_VALUE 7
#define PARSER_ENV_TOKEN_START 8
#define PARSER_ENV_TOKEN_END 9
#define PARSER_ENV_ACTION_SP 10
#define PARSER_ENV_RULE_LENGTH 11
#define PARSER_ENV_REDUCE_RULE 12
#define PARSER_ENV_STACK_TOP 13       /* saved sp */
#define PARSER_ENV_CURRENT_STATE 14   /* saved state */
#define PARSER_ENV_ERROR_COUNTDOWN 15 /* saved errflag */
#define PARSER_ENV_FIELDS 16

/* Commands (argument cmd of the engine). */
#define PARSER_CMD_BEGIN_PARSE 0
#define PARSER_CMD_TOKEN_SUPPLIED 1
#define PARSER_CMD_STACKS_GROWN_AFTER_SHIFT 2
#define PARSER_CMD_STACKS_GROWN_AFTER_REDUCE 3
#define PARSER_CMD_ACTION_DONE 4
#define PARSER_CMD_ERROR_REPORTED 5

/* Requests (result of the engine). */
#define PARSER_REQ_NEED_TOKEN 0
#define PARSER_REQ_RAISE_PARSE_ERROR 1
#define PARSER_REQ_GROW_STACKS_FOR_SHIFT 2
#define PARSER_REQ_GROW_STACKS_FOR_REDUCE 3
#define PARSER_REQ_RUN_ACTION 4
#define PARSER_REQ_CALL_ERROR_FUNCTION 5

/* The token number of the "error" token, the only one recovery shifts. */
#define PARSER_ERRCODE 256

/* Nonzero: the parser engine traces its steps on standard error. Set by the
   letter p of the runtime parameters (startup.cpp). */
extern int kwel_parser_trace;

/* Runs the parser (tables, env) from command cmd with argument arg until it
   needs the caller; returns the request code as a tagged integer. Never
   allocates, never raises. */
value kwel_parse_engine(value tables, value env, value cmd, value arg);

/* ---- Lexer engines ------------------------------------------------------ */

/* Fields of the automaton tables record. */
#define LEX_TBL_BASE 0
#define LEX_TBL_BACKTRK 1
#define LEX_TBL_DEFAULT 2
#define LEX_TBL_TRANS 3
#define LEX_TBL_CHECK 4
#define LEX_TBL_BASE_CODE 5
#define LEX_TBL_BACKTRK_CODE 6
#define LEX_TBL_DEFAULT_CODE 7
#define LEX_TBL_TRANS_CODE 8
#define LEX_TBL_CHECK_CODE 9
#define LEX_TBL_CODE 10
#define LEX_TBL_FIELDS 11

/* Fields of the lexer buffer record (the engines use 1, 2 and 4 to 9). */
#define LEXBUF_REFILL 0
#define LEXBUF_BUFFER 1
#define LEXBUF_BUFFER_LEN 2
#define LEXBUF_ABS_POS 3
#define LEXBUF_START_POS 4
#define LEXBUF_CURR_POS 5
#define LEXBUF_LAST_POS 6
#define LEXBUF_LAST_ACTION 7
#define LEXBUF_EOF_REACHED 8
#define LEXBUF_MEM 9
#define LEXBUF_START_P 10
#define LEXBUF_CURR_P 11
#define LEXBUF_FIELDS 12

/* The end-of-input pseudo-character. */
#define LEX_EOF_CHAR 256

/* Both return an action number (>= 0) or -1-s when the buffer ran out in
   state s; calling again with start state -1-s resumes there. Raise the
   failure exception "lexing: empty token" when no accepting state was seen. */
value kwel_lex_engine(value tables, value start_state, value lexbuf);
value kwel_new_lex_engine(value tables, value start_state, value lexbuf);

#ifdef __cplusplus
}
#endif

#endif
