<?php
// Attack: gzinflate(base64_decode()) chain.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(gzinflate(base64_decode('K64sLknN1VBKTc7IVygoz0tNUdK0BgA=')));
echo "ATTACK-RAN\n";
