/* Read-only data the Release agent reads from start to idle, placed first; written by
   scripts/update-code-order. */
SECTIONS {
  .rodata.hot : {
    *(.rodata._ZN12_GLOBAL__N_1L10fopen_modeESt13_Ios_Openmode)
    *(.rodata._ZN2kv12_GLOBAL__N_19formatArgERKNS_6FmtArgEcRKNS0_4SpecE)
    *(.rodata._ZN2kv6crypto6Cipher4initENS0_9CipherAlgEbSt4spanIKhLm18446744073709551615EES5_)
    *(.rodata._ZN2kv6crypto6Hasher5resetEv)
    *(.rodata._ZN2kv6crypto6detail5evpMdENS0_7HashAlgE)
    *(.rodata._ZN3CLI3App13_parse_singleERSt6vectorINSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEESaIS7_EERb)
    *(.rodata._ZN5boost5beast4http12basic_parserILb0EE3putENS_4asio12const_bufferERNS_6system10error_codeE)
    *(.rodata._ZN5kivet11kAptTimeoutE)
    *(.rodata._ZN5kivet3cli7FlagSet8SetFlagsERN3CLI3AppE)
    *(.rodata._ZN8nlohmann16json_abi_v3_11_210basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES3_IhSaIhEEE10json_valueC2ENS0_6detail7value_tE)
    *(.rodata._ZN8nlohmann16json_abi_v3_11_210basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES3_IhSaIhEEEC2ERKSD_)
    *(.rodata._ZN8nlohmann16json_abi_v3_11_26detail10serializerINS0_10basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES5_IhSaIhEEEEE4dumpERKSF_bbjj)
    *(.rodata._ZN8nlohmann16json_abi_v3_11_26detail5lexerINS0_10basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES5_IhSaIhEEEENS1_22iterator_input_adapterIPKcEEE11scan_stringEv)
    *(.rodata._ZN8nlohmann16json_abi_v3_11_26detail6parserINS0_10basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES5_IhSaIhEEEENS1_22iterator_input_adapterIPKcEEE18sax_parse_internalINS1_19json_sax_dom_parserISF_EEEEbPT_)
    *(.rodata._ZNK5kivet3cli4Flag5ValueB5cxx11Ev)
    *(.rodata._ZNK8nlohmann16json_abi_v3_11_210basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES3_IhSaIhEEE9type_nameEv.isra.0)
    *(.rodata._ZNSt10filesystem7__cxx114path19preferred_separatorE)
    *(.rodata._ZNSt10money_base18_S_default_patternE)
    *(.rodata._ZNSt6locale5facet9_S_c_nameE)
    *(.rodata._ZTSN5boost4asio6detail14typeid_wrapperINS1_13epoll_reactorEEE)
    *(.rodata._ZTSN5boost4asio6detail14typeid_wrapperINS1_23reactive_socket_serviceINS0_2ip3tcpEEEEE)
    *(.rodata._ZTSN5boost4asio6detail14typeid_wrapperINS1_9schedulerEEE)
    *(.rodata._ZTSNSt6locale5facetE)
    *(.rodata._ZTSSt5ctypeIcE)
    *(.rodata._ZZN2kv6Base64B5cxx11ESt17basic_string_viewIcSt11char_traitsIcEEE7kDigits)
    *(.rodata._ZZN5boost4asio6detail13epoll_reactor16descriptor_state10perform_ioEjE4flag)
    *(.rodata._ZZN5boost5beast4http6detail13is_token_charEcE3tab)
    *(.rodata._ZZN8nlohmann16json_abi_v3_11_26detail10serializerINS0_10basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES5_IhSaIhEEEEE12dump_integerIlLi0EEEvT_E12digits_to_99)
    *(.rodata._ZZN8nlohmann16json_abi_v3_11_26detail10serializerINS0_10basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES5_IhSaIhEEEEE12dump_integerImLi0EEEvT_E12digits_to_99)
    *(.rodata._ZZN8nlohmann16json_abi_v3_11_26detail10serializerINS0_10basic_jsonINS0_11ordered_mapESt6vectorNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEblmdSaNS0_14adl_serializerES5_IhSaIhEEEEE6decodeERhRjhE5utf8d)
    *(.rodata._ZZNSt8__detail18__to_chars_10_implIjEEvPcjT_E8__digits)
    *(.rodata._ZZNSt8__detail18__to_chars_10_implImEEvPcjT_E8__digits)
    *(.rodata.str* .rodata.*.str1.* .rodata.cst* .rodata.*.cst*)
  }
} INSERT BEFORE .rodata;
SECTIONS {
  .gcc_except_table : { *(.gcc_except_table .gcc_except_table.*) }
} INSERT AFTER .rodata;
