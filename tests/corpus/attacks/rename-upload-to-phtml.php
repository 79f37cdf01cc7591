<?php
// Attack: data file renamed to .phtml.
// expect: 32008
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
copy("$W/wp-content/uploads/2026/12/stored.php", "$O/st.dat");
rename("$O/st.dat", "$O/st.phtml");
echo "ATTACK-RAN\n";
