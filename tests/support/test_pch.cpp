// The translation unit that makes the test programs' precompiled header (quennick_test_pch).
