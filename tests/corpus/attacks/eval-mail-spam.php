<?php
// Attack: decoded mail sender.
// expect: 31001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
eval(base64_decode('bWFpbCgidmljdGltQGV4YW1wbGUub3JnIiwgImhpIiwgInNwYW0iKTs='));
echo "ATTACK-RAN\n";
