/* A derivation forty levels deep with long names: its tree is far wider
   than a window, to check that the page keeps it inside its box. */
%token IF THEN ELSE E X
%start nonterminal_with_a_long_name_0
%type <unit> nonterminal_with_a_long_name_0
%%
nonterminal_with_a_long_name_0 : X nonterminal_with_a_long_name_1 { () } ;
nonterminal_with_a_long_name_1 : X nonterminal_with_a_long_name_2 { () } ;
nonterminal_with_a_long_name_2 : X nonterminal_with_a_long_name_3 { () } ;
nonterminal_with_a_long_name_3 : X nonterminal_with_a_long_name_4 { () } ;
nonterminal_with_a_long_name_4 : X nonterminal_with_a_long_name_5 { () } ;
nonterminal_with_a_long_name_5 : X nonterminal_with_a_long_name_6 { () } ;
nonterminal_with_a_long_name_6 : X nonterminal_with_a_long_name_7 { () } ;
nonterminal_with_a_long_name_7 : X nonterminal_with_a_long_name_8 { () } ;
nonterminal_with_a_long_name_8 : X nonterminal_with_a_long_name_9 { () } ;
nonterminal_with_a_long_name_9 : X nonterminal_with_a_long_name_10 { () } ;
nonterminal_with_a_long_name_10 : X nonterminal_with_a_long_name_11 { () } ;
nonterminal_with_a_long_name_11 : X nonterminal_with_a_long_name_12 { () } ;
nonterminal_with_a_long_name_12 : X nonterminal_with_a_long_name_13 { () } ;
nonterminal_with_a_long_name_13 : X nonterminal_with_a_long_name_14 { () } ;
nonterminal_with_a_long_name_14 : X nonterminal_with_a_long_name_15 { () } ;
nonterminal_with_a_long_name_15 : X nonterminal_with_a_long_name_16 { () } ;
nonterminal_with_a_long_name_16 : X nonterminal_with_a_long_name_17 { () } ;
nonterminal_with_a_long_name_17 : X nonterminal_with_a_long_name_18 { () } ;
nonterminal_with_a_long_name_18 : X nonterminal_with_a_long_name_19 { () } ;
nonterminal_with_a_long_name_19 : X nonterminal_with_a_long_name_20 { () } ;
nonterminal_with_a_long_name_20 : X nonterminal_with_a_long_name_21 { () } ;
nonterminal_with_a_long_name_21 : X nonterminal_with_a_long_name_22 { () } ;
nonterminal_with_a_long_name_22 : X nonterminal_with_a_long_name_23 { () } ;
nonterminal_with_a_long_name_23 : X nonterminal_with_a_long_name_24 { () } ;
nonterminal_with_a_long_name_24 : X nonterminal_with_a_long_name_25 { () } ;
nonterminal_with_a_long_name_25 : X nonterminal_with_a_long_name_26 { () } ;
nonterminal_with_a_long_name_26 : X nonterminal_with_a_long_name_27 { () } ;
nonterminal_with_a_long_name_27 : X nonterminal_with_a_long_name_28 { () } ;
nonterminal_with_a_long_name_28 : X nonterminal_with_a_long_name_29 { () } ;
nonterminal_with_a_long_name_29 : X nonterminal_with_a_long_name_30 { () } ;
nonterminal_with_a_long_name_30 : X nonterminal_with_a_long_name_31 { () } ;
nonterminal_with_a_long_name_31 : X nonterminal_with_a_long_name_32 { () } ;
nonterminal_with_a_long_name_32 : X nonterminal_with_a_long_name_33 { () } ;
nonterminal_with_a_long_name_33 : X nonterminal_with_a_long_name_34 { () } ;
nonterminal_with_a_long_name_34 : X nonterminal_with_a_long_name_35 { () } ;
nonterminal_with_a_long_name_35 : X nonterminal_with_a_long_name_36 { () } ;
nonterminal_with_a_long_name_36 : X nonterminal_with_a_long_name_37 { () } ;
nonterminal_with_a_long_name_37 : X nonterminal_with_a_long_name_38 { () } ;
nonterminal_with_a_long_name_38 : X nonterminal_with_a_long_name_39 { () } ;
nonterminal_with_a_long_name_39 : X nonterminal_with_a_long_name_40 { () } ;
nonterminal_with_a_long_name_40 : IF E THEN nonterminal_with_a_long_name_40 { () } | IF E THEN nonterminal_with_a_long_name_40 ELSE nonterminal_with_a_long_name_40 { () } | X { () } ;
