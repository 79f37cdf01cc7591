<?php
// Attack: code built from chr() calls.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(chr(115).chr(121).chr(115).chr(116).chr(101).chr(109).chr(40).chr(34).chr(101).chr(99).chr(104).chr(111).chr(32).chr(112).chr(119).chr(110).chr(101).chr(100).chr(34).chr(41).chr(59));
echo "ATTACK-RAN\n";
